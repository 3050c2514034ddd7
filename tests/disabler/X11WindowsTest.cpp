// The application's windows on an X server of the test's own (Xvfb). The windows belong to this
// very program started again as a child: "--child windows KIND..." or "--child grab DEVICE".
#include "disabler/posix/X11Windows.h"
#include "disabler/ApplicationWindows.h"

#include "support/DisplayVariable.h"
#include "support/LineReader.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Quorix;
using namespace std::chrono_literals;

namespace {

// Every wait on another process ends after this long.
constexpr std::chrono::milliseconds waitLimit = 20s;

// Errors on the tests' own connections. Installed before any other handler, so it is the one
// that the windows' connection passes foreign errors on to.
std::atomic<int> testConnectionErrors{0};

// Counts each error that reaches it and returns 0, so Xlib carries on instead of ending the
// program as its default handler does; the tests compare this count before and after the windows
// object has worked.
int countError(Display*, XErrorEvent*) {
    ++testConnectionErrors;
    return 0;
}

using QuorixTest::readLine;

// The exit status (128 + signal for a killed one) once the process ended within the limit.
std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit) {
    // Polls waitpid without blocking every 20 ms until the deadline; a child killed by SIGKILL (9)
    // yields 137, and one that called exit(3) yields 3.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // done is 0 while the child still runs, the pid once it has ended, and negative when there
        // is nothing to wait for, such as a pid already reaped.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A waitpid failure and a timeout both give nullopt, so callers cannot tell them apart.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// A program the test started, talking over its standard input and output; ended and reaped
// with the object.
class Program {
public:
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    // Kills with SIGKILL and reaps, so no child or open pipe outlives a test, even one left
    // through a failed ASSERT.
    ~Program() { end(SIGKILL); }

    // Wires the child's standard input and output to pipes; returns true only when fork succeeded,
    // while a failed exec shows as exit status 127 and no output.
    bool start(const std::string& path, const std::vector<std::string>& arguments,
               bool isServer = false) {
        int output[2];
        int input[2];
        // Both pipes are close-on-exec so the child's copies of the ends it does not use vanish at
        // exec; dup2 onto 0 and 1 gives copies without that flag, which survive it.
        if (::pipe2(output, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(input, O_CLOEXEC) != 0) {
            ::close(output[0]);
            ::close(output[1]);
            return false;
        }
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // Taken before fork so the child can tell whether the test died before the death signal
        // was armed.
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test that dies on the way leaves no window owner behind, nor an X server, which
            // is told to end so that it removes its socket.
            ::prctl(PR_SET_PDEATHSIG, isServer ? SIGTERM : SIGKILL);
            // If the parent is already gone the death signal will never come, so the child quits
            // instead of running on unowned.
            if (::getppid() != parent)
                ::_exit(126);
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            // The server's standard error goes to /dev/null; its display number still arrives on
            // the standard-output pipe.
            if (isServer) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 2);
            }
            ::execvp(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(output[1]);
        ::close(input[0]);
        // The parent keeps the read end of the child's output and the write end of its input; the
        // other ends were closed just above, so the child's exit gives end of file.
        output_ = output[0];
        input_ = input[1];
        // A failed fork leaves pid 0, the same state as never started, so end() only closes the
        // pipes.
        if (pid_ < 0)
            pid_ = 0;
        return pid_ > 0;
    }

    pid_t pid() const { return pid_; }
    std::optional<std::string> line() { return readLine(output_, waitLimit); }
    // Each message is one newline-ended line; a short or failed write fails the test without
    // stopping it.
    void say(const std::string& text) {
        const std::string line = text + "\n";
        EXPECT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The pid is forgotten only once reaped, so a later end() never signals a pid that may by then
    // belong to another process; on timeout it stays for the destructor to kill.
    std::optional<int> exitStatus() {
        const auto status = reapWithin(pid_, waitLimit);
        if (status)
            pid_ = 0;
        return status;
    }

    // Sends signal, gives the child waitLimit to go, then kills and waits without a limit; pid and
    // descriptors are reset to 0 and -1, so a second call, as the destructor makes after stop(),
    // does nothing.
    void end(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            if (!reapWithin(pid_, waitLimit)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            pid_ = 0;
        }
        for (int* fd : {&output_, &input_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

private:
    pid_t pid_ = 0;
    int output_ = -1;
    int input_ = -1;
};

// Xvfb on a display number it picks itself and reports when it accepts connections.
class XServer {
public:
    // With -displayfd 1 Xvfb picks a free display and writes its number to descriptor 1, the pipe,
    // once it accepts connections, so the first line read is that number; -nolisten tcp leaves
    // only the local socket.
    bool start(std::string& why) {
        if (!xvfb_.start("Xvfb",
                         {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                         true)) {
            why = "no process for Xvfb";
            return false;
        }
        // A missing or empty line means Xvfb ended or stayed silent for waitLimit; it is killed so
        // a half-started server does not linger.
        const auto number = xvfb_.line();
        if (!number || number->empty()) {
            why = "Xvfb did not start or reported no display";
            xvfb_.end(SIGKILL);
            return false;
        }
        // A reported "5" becomes the display name ":5".
        name_ = ":" + *number;
        return true;
    }
    // SIGTERM rather than SIGKILL, so the server can remove its socket before it is reaped.
    void stop() { xvfb_.end(SIGTERM); }
    const std::string& name() const { return name_; }
    // Zero once the server was stopped or never started.
    int pid() const { return xvfb_.pid(); }

private:
    Program xvfb_;
    std::string name_;
};

std::string thisHost() {
    // Zeroed, and one byte shorter is passed, so the name stays terminated even when it is cut.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs 3
// times in "aaaa".
int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

using QuorixTest::DisplayVariable;

// The table asks that names match regardless of case, that a bare name matches a dotted one with
// that first label, that two dotted names agree in full, that a name which only starts the other's
// label does not match, and that an empty name never matches.
TEST(X11HostName, WindowMachineAgainstThisHost) {
    struct Case {
        const char* machine;
        const char* host;
        bool same;
    };
    const Case cases[] = {
        {"alpha", "alpha", true},
        {"ALPHA", "alpha", true},
        {"alpha.example.org", "alpha", true},
        {"alpha", "alpha.example.org", true},
        {"alpha.example.org", "Alpha.Example.Org", true},
        {"alpha.example.org", "alpha.other.org", false},
        {"alphabet", "alpha", false},
        {"alpha", "alphabet.example.org", false},
        {"", "alpha", false},
        {"alpha", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isThisHost(c.machine, c.host), c.same) << c.machine << " on " << c.host;
}

TEST(X11NoDisplay, NothingIsFoundAndTheLogSaysSoOnce) {
    // Display numbers from 900 upwards are tried until one has no socket file under
    // /tmp/.X11-unix, so connecting to it fails.
    int unused = 900;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(unused)))
        ++unused;
    // Each case must give an object whose calls all do nothing and report nothing found, whether
    // DISPLAY is unset or names that absent display.
    const std::optional<std::string> displays[] = {std::nullopt, ":" + std::to_string(unused)};
    for (const auto& display : displays) {
        SCOPED_TRACE(display.value_or("DISPLAY unset"));
        const DisplayVariable variable(display);
        const QuorixTest::TempDir folder;
        DebugLog log;
        ASSERT_TRUE(log.open(1, folder.path().string(), "x11"));
        const auto windows = openApplicationWindows(log);
        windows->minimise(::getpid());
        windows->restore(::getpid());
        EXPECT_EQ(windows->requestClose(::getpid()), 0);
        EXPECT_FALSE(windows->inputGrabbed());
        EXPECT_EQ(windows->windowManagerProcess(), std::nullopt);
        log.close();
        // Six calls, one message: the missing display is reported once, not per call.
        EXPECT_EQ(occurrences(readFile(log.path()), "No X display"), 1);
    }
}

class X11WindowsTest : public testing::Test {
protected:
    // Without Xvfb the test is skipped rather than failed; DISPLAY is set before this connection
    // and the windows object are opened, so both reach the test's own server.
    void SetUp() override {
        std::string why;
        if (!server_.start(why))
            GTEST_SKIP() << "No X server for the window tests: " << why;
        display_.emplace(server_.name());
        // XOpenDisplay(nullptr) reads DISPLAY, which display_ has just set.
        connection_ = XOpenDisplay(nullptr);
        ASSERT_NE(connection_, nullptr);
        root_ = DefaultRootWindow(connection_);
        ASSERT_TRUE(log_.open(5, folder_.path().string(), "x11"));
        windows_ = openApplicationWindows(log_);
        // Reset last, so an error raised while setting up does not count.
        testConnectionErrors = 0;
    }

    // Undoes SetUp in reverse: the windows object and this connection close while the server still
    // runs, then the server stops and display_ is dropped.
    void TearDown() override {
        windows_.reset();
        if (connection_)
            XCloseDisplay(connection_);
        server_.stop();
        display_.reset();
    }

    // Starts this program as the owner of one window of each kind: "shown", "hidden" (never
    // mapped), "foreign" (of another machine) and "nodelete" (no close protocol).
    std::vector<Window> startOwner(Program& owner, const std::vector<std::string>& kinds) {
        // /proc/self/exe starts this same test binary in its child mode; the child prints its
        // window ids on one line, in the order of kinds.
        std::vector<std::string> arguments{"--child", "windows"};
        arguments.insert(arguments.end(), kinds.begin(), kinds.end());
        if (!owner.start("/proc/self/exe", arguments))
            return {};
        const auto line = owner.line();
        std::vector<Window> windows;
        // A child that failed prints nothing, and the empty list then fails the callers' size
        // checks.
        std::istringstream ids(line.value_or(""));
        // Reading stops at the end of the line or at the first text that is not a number.
        for (Window id = 0; ids >> id;)
            windows.push_back(id);
        return windows;
    }

    // False makes the server create the atom if it does not exist yet.
    Atom atom(const char* name) { return XInternAtom(connection_, name, False); }

    // Format-32 property data goes to Xlib as an array of long, hence the vector of long; XSync
    // makes the change reach the server before the windows object reads it over its own
    // connection.
    void setProperty(Window window, const char* property, Atom type,
                     const std::vector<long>& items) {
        XChangeProperty(connection_, window, atom(property), type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()),
                        static_cast<int>(items.size()));
        XSync(connection_, False);
    }

    void setText(Window window, Atom property, const std::string& text) {
        XChangeProperty(connection_, window, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        XSync(connection_, False);
    }

    // The windows' connection waits for the server before it returns, so everything it caused
    // has reached this connection before the answer to this one's own round trip.
    std::vector<XEvent> events() {
        XSync(connection_, False);
        std::vector<XEvent> received;
        while (XPending(connection_) > 0) {
            XEvent event;
            XNextEvent(connection_, &event);
            received.push_back(event);
        }
        return received;
    }

    // An unmapped 8 by 8 child of the root, owned by the test connection.
    Window newWindow() { return XCreateSimpleWindow(connection_, root_, 0, 0, 8, 8, 0, 0, 0); }

    // An id that names no window any more; XSync makes sure the destruction is done before the id
    // is handed on.
    Window vanishedWindow() {
        const Window window = newWindow();
        XDestroyWindow(connection_, window);
        XSync(connection_, False);
        return window;
    }

    // True once this connection could take both the keyboard and the pointer (and gave them
    // back); the server frees a dead client's grabs when it notices the end.
    bool inputFree(std::chrono::milliseconds limit) {
        // Retries every 20 ms until both grabs succeed on the same try or the limit passes; each
        // try releases what it got, and XSync makes the release reach the server before returning.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const int keyboard =
                XGrabKeyboard(connection_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
            const int pointer = XGrabPointer(connection_, root_, False, 0, GrabModeAsync,
                                             GrabModeAsync, None, None, CurrentTime);
            XUngrabKeyboard(connection_, CurrentTime);
            XUngrabPointer(connection_, CurrentTime);
            XSync(connection_, False);
            if (keyboard == GrabSuccess && pointer == GrabSuccess)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Members are destroyed in reverse order: windows_ and log_ go before folder_, and server_
    // goes last.
    XServer server_;
    std::optional<DisplayVariable> display_;
    Display* connection_ = nullptr;
    Window root_ = None;
    QuorixTest::TempDir folder_;
    DebugLog log_;
    std::unique_ptr<ApplicationWindows> windows_;
};

// Owner windows: ids[0] shown, ids[1] hidden, ids[2] of another machine and ids[3] without the
// close protocol; only the two mapped windows of this host count as shown.
TEST_F(X11WindowsTest, MinimiseAndRestoreReachTheShownWindowsOfTheProcessOnly) {
    Program owner;
    const auto ids = startOwner(owner, {"shown", "hidden", "foreign", "nodelete"});
    ASSERT_EQ(ids.size(), 4u);
    const std::set<Window> shown{ids[0], ids[3]};
    // From here on the test is the window manager.
    XSelectInput(connection_, root_, SubstructureRedirectMask | SubstructureNotifyMask);
    // Selecting SubstructureRedirectMask on the root, which only one client may do, makes the test
    // the manager: other clients' map requests arrive here as MapRequest events, and client
    // messages sent to the root with these masks are delivered here; XSync applies it before
    // minimise() runs.
    XSync(connection_, False);

    windows_->minimise(owner.pid());
    std::set<Window> iconified;
    // An iconify request is a WM_CHANGE_STATE client message with IconicState as its first item.
    for (const XEvent& event : events())
        if (event.type == ClientMessage && event.xclient.message_type == atom("WM_CHANGE_STATE") &&
            event.xclient.data.l[0] == IconicState)
            iconified.insert(event.xclient.window);
    EXPECT_EQ(iconified, shown);

    // A manager unmaps what it iconifies and marks it iconic: such windows are still shown.
    for (const Window window : iconified) {
        XUnmapWindow(connection_, window);
        setProperty(window, "WM_STATE", atom("WM_STATE"), {IconicState, None});
    }
    // Drains the events of the unmapping and property changes above, so only what restore() causes
    // is counted.
    events();
    windows_->restore(owner.pid());
    std::set<Window> mapRequested;
    std::set<Window> activated;
    // restore() must both ask for each iconic window to be mapped and ask to activate it, with 1
    // as the first item of _NET_ACTIVE_WINDOW.
    for (const XEvent& event : events()) {
        if (event.type == MapRequest)
            mapRequested.insert(event.xmaprequest.window);
        if (event.type == ClientMessage &&
            event.xclient.message_type == atom("_NET_ACTIVE_WINDOW") &&
            event.xclient.data.l[0] == 1)
            activated.insert(event.xclient.window);
    }
    EXPECT_EQ(mapRequested, shown);
    EXPECT_EQ(activated, shown);
    // Nothing done on the windows object's connection raised an error that reached the test's
    // handler.
    EXPECT_EQ(testConnectionErrors, 0);
}

// asked is how many windows requestClose() reports it asked; in the mixed case only the last,
// shown one qualifies.
TEST_F(X11WindowsTest, CloseRequestGoesToShownWindowsOfThisHostThatAcceptIt) {
    struct Case {
        std::vector<std::string> kinds;
        int asked;
    };
    const Case cases[] = {
        {{"shown"}, 1},
        {{"hidden"}, 0},
        {{"foreign"}, 0},
        {{"nodelete"}, 0},
        {{"hidden", "nodelete", "foreign", "shown"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.kinds));
        // A new owner per case, ended by its destructor at the end of each iteration.
        Program owner;
        const auto ids = startOwner(owner, c.kinds);
        ASSERT_EQ(ids.size(), c.kinds.size());
        // A child that was asked has ended: it must not be written to.
        ASSERT_EQ(windows_->requestClose(owner.pid()), c.asked);
        if (c.asked == 0) {
            // "sync" makes the owner do a round trip and read everything queued, so "alive" proves
            // no delete request arrived.
            owner.say("sync");
            EXPECT_EQ(owner.line(), "alive");
        } else {
            // The asked owner reports the window it was asked to close and exits 0; in the mixed
            // case that is its last id.
            EXPECT_EQ(owner.line(), "deleted " + std::to_string(ids.back()));
            EXPECT_EQ(owner.exitStatus(), 0);
        }
    }
}

// While the root carries _NET_CLIENT_LIST, only windows listed there are considered, even when the
// process has a shown window that is not listed.
TEST_F(X11WindowsTest, AWindowManagersClientListIsTheOnlySourceWhenItKeepsOne) {
    Program owner;
    const auto ids = startOwner(owner, {"shown", "nodelete"});
    ASSERT_EQ(ids.size(), 2u);
    const long shown = static_cast<long>(ids[0]);
    const long noDelete = static_cast<long>(ids[1]);
    // A destroyed window's id in the list must be skipped without an error reaching the test's
    // handler.
    const long vanished = static_cast<long>(vanishedWindow());

    // Empty list: the shown window exists but is not listed, so nothing is asked.
    setProperty(root_, "_NET_CLIENT_LIST", XA_WINDOW, {});
    ASSERT_EQ(windows_->requestClose(owner.pid()), 0);
    // Listed but unusable: one window lacks the close protocol, the other no longer exists.
    setProperty(root_, "_NET_CLIENT_LIST", XA_WINDOW, {noDelete, vanished});
    ASSERT_EQ(windows_->requestClose(owner.pid()), 0);
    owner.say("sync");
    EXPECT_EQ(owner.line(), "alive");

    // The vanished id comes first, so a lookup that stopped at it would miss the shown window.
    setProperty(root_, "_NET_CLIENT_LIST", XA_WINDOW, {vanished, shown});
    EXPECT_EQ(windows_->requestClose(owner.pid()), 1);
    EXPECT_EQ(owner.line(), "deleted " + std::to_string(shown));
    EXPECT_EQ(testConnectionErrors, 0);
}

// Once reparented, the client is no longer a direct child of the root; it counts only after a
// WM_STATE property marks it as managed.
TEST_F(X11WindowsTest, AClientInAFrameIsFoundByItsWindowManagerState) {
    Program owner;
    const auto ids = startOwner(owner, {"shown"});
    ASSERT_EQ(ids.size(), 1u);
    // The frame belongs to the test connection; mapping it makes the already mapped client
    // viewable.
    const Window frame = newWindow();
    XMapWindow(connection_, frame);
    XReparentWindow(connection_, ids[0], frame, 0, 0);
    XSync(connection_, False);

    // Without WM_STATE the framed client is not found.
    EXPECT_EQ(windows_->requestClose(owner.pid()), 0);
    setProperty(ids[0], "WM_STATE", atom("WM_STATE"), {NormalState, None});
    EXPECT_EQ(windows_->requestClose(owner.pid()), 1);
    EXPECT_EQ(owner.line(), "deleted " + std::to_string(ids[0]));
}

TEST_F(X11WindowsTest, AGrabHeldByAnotherClientIsSeen) {
    // With nobody grabbing nothing is reported, and the probe must have released what it took,
    // which the test's own grabs below prove.
    EXPECT_FALSE(windows_->inputGrabbed());
    // The probe gave back what it took.
    EXPECT_EQ(XGrabKeyboard(connection_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    EXPECT_EQ(XGrabPointer(connection_, root_, False, 0, GrabModeAsync, GrabModeAsync, None, None,
                           CurrentTime),
              GrabSuccess);
    XUngrabKeyboard(connection_, CurrentTime);
    XUngrabPointer(connection_, CurrentTime);
    XSync(connection_, False);

    // For each device, waits until the previous holder's grab was freed by the server, then starts
    // a child that holds only that device while inputGrabbed() is asked.
    for (const std::string device : {"keyboard", "pointer"}) {
        SCOPED_TRACE(device);
        ASSERT_TRUE(inputFree(waitLimit));
        Program holder;
        ASSERT_TRUE(holder.start("/proc/self/exe", {"--child", "grab", device}));
        // The child reports "grabbed" only when its grab call returned GrabSuccess.
        ASSERT_EQ(holder.line(), "grabbed");
        // The holder is killed at the end of the iteration, which frees its grab once the server
        // notices.
        EXPECT_TRUE(windows_->inputGrabbed());
    }
}

// The root names a check window; the manager's pid is given only when that window names itself,
// carries a pid, and either names no machine or names this host.
TEST_F(X11WindowsTest, WindowManagerProcessFromItsCheckWindow) {
    enum class Check { Absent, Self, Other };
    struct Case {
        const char* what;
        Check check;
        const char* machine;
        long pid;
        std::optional<int> expected;
    };
    const std::string host = thisHost();
    // Check::Other makes the check window name the root instead of itself, as a stale property
    // would.
    const Case cases[] = {
        {"no manager", Check::Absent, nullptr, 0, std::nullopt},
        {"a manager", Check::Self, nullptr, 4242, 4242},
        {"a manager of this host", Check::Self, host.c_str(), 4242, 4242},
        {"a manager of another host", Check::Self, "elsewhere.example.org", 4242, std::nullopt},
        {"a leftover naming another window", Check::Other, nullptr, 4242, std::nullopt},
        {"a manager without a pid", Check::Self, nullptr, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared each round so a previous case's check window is not reused; in the Absent case
        // the root has no such property at all.
        XDeleteProperty(connection_, root_, atom("_NET_SUPPORTING_WM_CHECK"));
        const Window window = newWindow();
        if (c.check != Check::Absent) {
            const long named = static_cast<long>(c.check == Check::Self ? window : root_);
            setProperty(window, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {named});
            setProperty(root_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(window)});
        }
        // Without a machine name the pid is still accepted, as the second case expects.
        if (c.machine)
            setText(window, XA_WM_CLIENT_MACHINE, c.machine);
        if (c.pid != 0)
            setProperty(window, "_NET_WM_PID", XA_CARDINAL, {c.pid});
        EXPECT_EQ(windows_->windowManagerProcess(), c.expected);
        // The root property still names this window until the next round deletes it.
        XDestroyWindow(connection_, window);
    }
}

TEST_F(X11WindowsTest, XErrorsStayWithTheConnectionThatCausedThem) {
    // The root names a destroyed window as its check window, so the windows object's requests
    // about it fail on its own connection.
    const Window gone = vanishedWindow();
    setProperty(root_, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(gone)});
    EXPECT_EQ(windows_->windowManagerProcess(), std::nullopt);
    // Those failures are handled on that connection and never reach the test's handler.
    EXPECT_EQ(testConnectionErrors, 0);

    // A failing request on the test's connection does reach the handler, so it was live all along.
    XMapWindow(connection_, gone);
    XSync(connection_, False);
    EXPECT_EQ(testConnectionErrors, 1);
}

// The server must never be stopped: the whole desktop would freeze with it.
TEST_F(X11WindowsTest, TheDisplayServerIsKnownByItsConnection) {
    // Xvfb is the test's own child, so the pid found through the connection must be that very
    // process.
    EXPECT_EQ(windows_->displayServerProcess(), server_.pid());
}

TEST_F(X11WindowsTest, ADisplayThatWentAwayLeavesTheProgramRunning) {
    Program owner;
    ASSERT_EQ(startOwner(owner, {"shown"}).size(), 1u);
    // The test's connection closes first; stop() then ends Xvfb with SIGTERM and reaps it, leaving
    // the windows object with a connection whose server has gone.
    XCloseDisplay(connection_);
    connection_ = nullptr;
    server_.stop();

    // Each call must return its empty answer rather than end the program.
    windows_->minimise(owner.pid());
    windows_->restore(owner.pid());
    EXPECT_EQ(windows_->requestClose(owner.pid()), 0);
    EXPECT_FALSE(windows_->inputGrabbed());
    EXPECT_EQ(windows_->windowManagerProcess(), std::nullopt);
    EXPECT_EQ(windows_->displayServerProcess(), std::nullopt);
    // Dropped before the log is read; the six calls after the loss must produce one message.
    windows_.reset();
    EXPECT_EQ(occurrences(readFile(log_.path()), "The X display went away"), 1);
}

// The window owner: one window per kind, its ids on one line; it ends when a window is asked
// to close, and answers "sync" with "alive" once it has read everything the server sent it.
int ownWindows(const std::vector<std::string>& kinds) {
    // Exit codes: 2 without a display, 3 after 60 s with no close request, 4 on a poll failure, 5
    // when standard input gives no line within 1 s, 0 after a close request.
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 2;
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    std::string ids;
    for (const std::string& kind : kinds) {
        const Window window =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
        // XSetWMProperties also sets WM_CLIENT_MACHINE to this host's name, so a foreign window's
        // machine is written after it and replaces it.
        XSetWMProperties(display, window, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
        if (kind == "foreign") {
            const std::string other = "elsewhere.example.org";
            XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(other.data()),
                            static_cast<int>(other.size()));
        }
        // Format 32 takes a long, so the pid is widened first.
        const long pid = ::getpid();
        XChangeProperty(display, window, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        Atom accepted = deleteWindow;
        // A "nodelete" window gets no WM_PROTOCOLS at all, so it cannot be asked to close.
        if (kind != "nodelete")
            XSetWMProtocols(display, window, &accepted, 1);
        if (kind != "hidden")
            XMapWindow(display, window);
        // Ids are separated by spaces with one trailing, which the parent's stream reading
        // ignores.
        ids += std::to_string(window) + " ";
    }
    // XSync before printing, so every window exists on the server when the parent reads the ids.
    XSync(display, False);
    std::printf("%s\n", ids.c_str());
    std::fflush(stdout);

    // Looks only at events Xlib has queued or can read without blocking, returning the first
    // delete request and dropping every other event.
    const auto closeRequested = [&]() -> std::optional<Window> {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ClientMessage && event.xclient.message_type == protocols &&
                static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow)
                return event.xclient.window;
        }
        return std::nullopt;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto window = closeRequested()) {
            std::printf("deleted %lu\n", *window);
            std::fflush(stdout);
            XCloseDisplay(display);
            return 0;
        }
        // Waits up to 100 ms for data on the X socket or on standard input; an interrupting signal
        // only starts the next round.
        pollfd ready[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(ready, 2, 100) < 0 && errno != EINTR)
            return 4;
        if (ready[1].revents != 0) {
            // Any line counts as a sync; its text is not looked at.
            const auto command = readLine(0, 1s);
            if (!command)
                return 5;
            // After this round trip every event the server sent earlier is queued, so the check
            // below sees a delete request already on its way.
            XSync(display, False);
            if (const auto window = closeRequested()) {
                std::printf("deleted %lu\n", *window);
                std::fflush(stdout);
                return 0;
            }
            // "alive" means no delete request arrived up to the round trip.
            std::printf("alive\n");
            std::fflush(stdout);
        }
    }
    return 3;
}

// Grabs the keyboard or, for any other word, the pointer on the root, reports the outcome on one
// line, then keeps the grab by sleeping until it is killed.
int holdGrab(const std::string& device) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 2;
    const Window root = DefaultRootWindow(display);
    const int status =
        device == "keyboard"
            ? XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime)
            : XGrabPointer(display, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                           None, None, CurrentTime);
    XSync(display, False);
    if (status == GrabSuccess)
        std::printf("grabbed\n");
    else
        std::printf("refused %d\n", status);
    std::fflush(stdout);
    ::sleep(60);
    return 0;
}

} // namespace

// Child modes are handled before gtest reads the arguments; an unknown mode, or "grab" without a
// device, exits 99.
int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        if (std::strcmp(argv[2], "windows") == 0)
            return ownWindows(std::vector<std::string>(argv + 3, argv + argc));
        if (std::strcmp(argv[2], "grab") == 0 && argc >= 4)
            return holdGrab(argv[3]);
        return 99;
    }
    // Installed before any test opens a connection or creates a windows object.
    XSetErrorHandler(countError);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
