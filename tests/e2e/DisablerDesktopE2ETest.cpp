// The real disabler on a desktop of the test's own: an X server (Xvfb), the openbox window
// manager, and windows of the test's own program as the user's other window and as an
// application that asks about unsaved work before it closes. Input comes through XTEST.
#include "ProgramRunner.h"
#include "disabler/ReplyFile.h"
#include "support/ChildProcesses.h"
#include "support/DisablerFakes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros (None, Bool) would replace.
#include "support/TestDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

using QuorixTest::processState;
using QuorixTest::readText;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& condition,
                std::chrono::steady_clock::duration bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

class DisablerDesktopE2E : public testing::Test {
protected:
    void SetUp() override {
        const auto openbox = onPath("openbox");
        if (!openbox)
            GTEST_SKIP() << "no openbox (scripts/setup.sh installs it)";
        display = desktop.start();
        if (!display)
            GTEST_SKIP() << "no X server could be had";
        connection = desktop.connection();
        ASSERT_TRUE(desktop.sendsInput());
        children.start(*openbox, {"--sm-disable"});
        ASSERT_TRUE(eventually([&] { return windowManagerTakesWindows(); }))
            << "openbox did not start";
    }

    // A window mapped before the window manager took over the screen is never managed: a probe
    // window tells when it has.
    bool windowManagerTakesWindows() {
        const Window probe =
            XCreateSimpleWindow(connection, DefaultRootWindow(connection), 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(connection, probe);
        XSync(connection, False);
        const bool managed = eventually(
            [&] {
                const auto managedWindows = windowsNamed("_NET_CLIENT_LIST");
                return std::find(managedWindows.begin(), managedWindows.end(), probe) !=
                       managedWindows.end();
            },
            1s);
        XDestroyWindow(connection, probe);
        XSync(connection, False);
        return managed;
    }

    void TearDown() override {
        if (disabler > 0) {
            ::kill(disabler, SIGKILL);
            QuorixTest::waitForProgram(disabler, output);
        }
    }

    Atom atom(const char* name) { return XInternAtom(connection, name, False); }

    // The root's window list property.
    std::vector<Window> windowsNamed(const char* property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Window> windows;
        if (XGetWindowProperty(connection, DefaultRootWindow(connection), atom(property), 0, 1024,
                               False, XA_WINDOW, &type, &format, &count, &after,
                               &data) == Success &&
            data) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            windows.assign(items, items + count);
            XFree(data);
        }
        return windows;
    }

    int pidOf(Window window) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        int pid = 0;
        if (XGetWindowProperty(connection, window, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL,
                               &type, &format, &count, &after, &data) == Success &&
            data) {
            if (count == 1)
                pid = static_cast<int>(*reinterpret_cast<long*>(data));
            XFree(data);
        }
        return pid;
    }

    // The managed window of the process, from the bottom of the stacking order up.
    Window windowOf(int pid) {
        for (const Window window : windowsNamed("_NET_CLIENT_LIST_STACKING"))
            if (pidOf(window) == pid)
                return window;
        return None;
    }

    // Where the process's window lies in the stacking order (higher is above); -1 if nowhere.
    int stackingPlace(int pid) {
        const auto stacking = windowsNamed("_NET_CLIENT_LIST_STACKING");
        for (std::size_t place = 0; place < stacking.size(); ++place)
            if (pidOf(stacking[place]) == pid)
                return static_cast<int>(place);
        return -1;
    }

    int focusedPid() {
        Window window = None;
        int revert = 0;
        XGetInputFocus(connection, &window, &revert);
        return window == None || window == PointerRoot ? 0 : pidOf(window);
    }

    std::string nameOf(Window window) {
        char* name = nullptr;
        std::string text;
        if (XFetchName(connection, window, &name) && name) {
            text = name;
            XFree(name);
        }
        return text;
    }

    // Asks the window manager to activate the window, as a task bar does for a click.
    void activate(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(connection, DefaultRootWindow(connection), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(connection, False);
    }

    void start(const std::string& request) {
        QuorixTest::writeText(requestPath, request);
        disabler = QuorixTest::startProgram(DISABLER_BINARY, {requestPath}, output);
        ASSERT_GT(disabler, 0);
    }

    std::string reply(int counter) {
        const std::string path = Quorix::ReplyFile::finalPath(requestPath, disabler, counter);
        return std::filesystem::exists(path) ? readText(path) : std::string();
    }

    QuorixTest::TestDisplay desktop;
    std::optional<std::string> display;
    Display* connection = nullptr;
    QuorixTest::TempDir folder;
    QuorixTest::ChildProcesses children;
    std::string requestPath = folder / "disable-77.request";
    std::string output = folder / "output.txt";
    int disabler = 0;
};

// Return and Space typed into another window while the Disabler appears stay there: the window
// comes up on top without taking the keyboard, so nothing presses Resume. It stays above the
// user's other windows for as long as it is up.
TEST_F(DisablerDesktopE2E, TypingElsewhereWhileTheWindowAppearsPressesNothing) {
    const int typing = children.start(WINDOW_APPLICATION_BINARY, {});
    ASSERT_TRUE(eventually([&] { return focusedPid() == typing; }));
    const int application = children.startCopyOfSleep(folder / "apps/cad");
    const std::string key = "cad;proc(" + std::to_string(application) + ")";

    std::atomic<bool> typingOn{true};
    std::thread typist([&] {
        Display* keyboard = XOpenDisplay(display->c_str());
        if (!keyboard)
            return;
        for (int i = 0; typingOn; ++i) {
            const KeyCode code = XKeysymToKeycode(keyboard, i % 2 ? XK_space : XK_Return);
            XTestFakeKeyEvent(keyboard, code, True, 0);
            XTestFakeKeyEvent(keyboard, code, False, 0);
            XSync(keyboard, False);
            std::this_thread::sleep_for(15ms);
        }
        XCloseDisplay(keyboard);
    });
    start("method=susp\nref=cad\nproc=" + std::to_string(application) + "\n");
    const bool suspended = eventually([&] { return reply(1) == key + "=disabled:susp\n"; });
    // The page is up, and the keys go on as they did once 5 s after a suspend.
    std::this_thread::sleep_for(3s);
    typingOn = false;
    typist.join();
    ASSERT_TRUE(suspended) << readText(output);

    EXPECT_EQ(processState(application), 'T') << "a key pressed Resume";
    EXPECT_EQ(reply(2), "");
    EXPECT_EQ(::waitpid(disabler, nullptr, WNOHANG), 0) << "the window ended";
    EXPECT_EQ(focusedPid(), typing) << "the window took the keyboard";
    EXPECT_GT(stackingPlace(disabler), stackingPlace(typing));

    // The user works in the other window again: the way back is not buried.
    activate(windowOf(typing));
    ASSERT_TRUE(eventually([&] { return focusedPid() == typing; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(stackingPlace(disabler), stackingPlace(typing));

    // Once the user turns to the window and a calm moment passed, Return is Resume.
    activate(windowOf(disabler));
    ASSERT_TRUE(eventually([&] { return focusedPid() == disabler; }));
    std::this_thread::sleep_for(1500ms);
    const KeyCode enter = XKeysymToKeycode(connection, XK_Return);
    XTestFakeKeyEvent(connection, enter, True, 0);
    XTestFakeKeyEvent(connection, enter, False, 0);
    XSync(connection, False);
    EXPECT_TRUE(eventually([&] { return processState(application) != 'T'; }));
    EXPECT_TRUE(eventually([&] { return reply(2) == key + "=running\n"; }));
}

// Two Disablers' windows never lie exactly on each other, where one would hide the other.
TEST_F(DisablerDesktopE2E, WindowsOfTwoDisablersCascade) {
    std::vector<int> disablers;
    std::vector<std::string> outputs;
    for (int i = 0; i < 2; ++i) {
        const int application =
            children.startCopyOfSleep(folder / ("apps/cad" + std::to_string(i)));
        const std::string path = folder / ("disable-" + std::to_string(80 + i) + ".request");
        outputs.push_back(folder / ("output" + std::to_string(i) + ".txt"));
        QuorixTest::writeText(path,
                              "method=susp\nref=cad\nproc=" + std::to_string(application) + "\n");
        disablers.push_back(QuorixTest::startProgram(DISABLER_BINARY, {path}, outputs.back()));
        ASSERT_GT(disablers.back(), 0);
    }
    const auto placeOf = [&](int pid) {
        const Window window = windowOf(pid);
        int x = -1, y = -1;
        Window child = None;
        if (window != None)
            XTranslateCoordinates(connection, window, DefaultRootWindow(connection), 0, 0, &x, &y,
                                  &child);
        return std::make_pair(x, y);
    };
    ASSERT_TRUE(eventually([&] {
        return windowOf(disablers[0]) != None && windowOf(disablers[1]) != None;
    })) << readText(outputs[0])
        << readText(outputs[1]);
    EXPECT_NE(placeOf(disablers[0]), placeOf(disablers[1]));
    for (std::size_t i = 0; i < disablers.size(); ++i) {
        ::kill(disablers[i], SIGTERM);
        EXPECT_EQ(QuorixTest::waitForProgram(disablers[i], outputs[i]).exitCode, 0);
    }
}

// An application that asks about unsaved work when its window is asked to close gets the time
// to do so, even when the request names no time-out (2 s): it ends by itself, not killed.
// Meanwhile the window keeps answering the window manager's ping, so no desktop marks it hung.
TEST_F(DisablerDesktopE2E, TerminateWaitsForAnApplicationThatAsksAndTheWindowAnswersMeanwhile) {
    const int application = children.start(WINDOW_APPLICATION_BINARY, {"--asks-on-close", "15"});
    ASSERT_TRUE(eventually([&] { return windowOf(application) != None; }));
    const Window applicationWindow = windowOf(application);
    const std::string key = "editor;proc(" + std::to_string(application) + ")";
    start("method=term\nref=editor\nproc=" + std::to_string(application) + ":" +
          WINDOW_APPLICATION_BINARY + "\n");
    ASSERT_TRUE(eventually([&] { return nameOf(applicationWindow) == "asked to close"; }))
        << readText(output);

    Window window = None;
    ASSERT_TRUE(eventually([&] { return (window = windowOf(disabler)) != None; }));
    const Window root = DefaultRootWindow(connection);
    XSelectInput(connection, root, StructureNotifyMask | SubstructureNotifyMask);
    XEvent ping{};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = window;
    ping.xclient.message_type = atom("WM_PROTOCOLS");
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = static_cast<long>(atom("_NET_WM_PING"));
    ping.xclient.data.l[1] = 4711;
    ping.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(connection, window, False, NoEventMask, &ping);
    XSync(connection, False);
    // Well within the application's 15 s: a window that waited with the worker would answer
    // only after it.
    const bool answered = eventually(
        [&] {
            while (XPending(connection)) {
                XEvent event;
                XNextEvent(connection, &event);
                if (event.type == ClientMessage &&
                    static_cast<Atom>(event.xclient.data.l[0]) == atom("_NET_WM_PING") &&
                    event.xclient.data.l[1] == 4711)
                    return true;
            }
            return false;
        },
        10s);
    const bool applicationRan = ::kill(application, 0) == 0 && processState(application) != 'Z';
    EXPECT_TRUE(answered) << "no answer to _NET_WM_PING while the terminate waits";
    EXPECT_TRUE(applicationRan) << "the ping came after the wait";

    const std::optional<int> status = children.waitForEnd(application, 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "the application was killed while it asked about unsaved work: status " << *status;
    EXPECT_TRUE(eventually([&] { return reply(1) == key + "=disabled:term\n"; }))
        << readText(output);
}

} // namespace
