// The whole system on an X server of the test's own, with no stand-ins: the monitor, the counter
// service, this account's (root's) session agent with its activity recorder and host agent, and
// the Disabler the agent starts. The application is a window of its own, its input sent by XTEST.
#include "ProgramRunner.h"
#include "Time/DateTime.h"
#include "support/ChildProcesses.h"
#include "support/DisablerFakes.h"
#include "support/DisplayVariable.h"
#include "support/Installation.h"
#include "support/SwaySession.h"
#include "support/XServer.h"

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros (None, Bool) would replace.
#include "support/TestDisplay.h"
#include "support/XFocus.h"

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
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using QuorixTest::processState;
using QuorixTest::readText;
using namespace std::chrono_literals;

namespace {

constexpr int timeoutSeconds = 3600;

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The live processes whose executable is the given file.
std::vector<int> processesOf(const std::filesystem::path& executable) {
    std::vector<int> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code failed;
        const auto target = std::filesystem::read_symlink(entry.path() / "exe", failed);
        if (!failed && target == executable)
            pids.push_back(std::atoi(entry.path().filename().c_str()));
    }
    return pids;
}

class SessionE2E : public testing::Test {
protected:
    void SetUp() override {
        display = desktop.start();
        if (!display)
            GTEST_SKIP() << "no X server could be had";
        connection = desktop.connection();
        ASSERT_TRUE(desktop.sendsInput());
        installApplications({{"cad", WINDOW_APPLICATION_BINARY}});
        children.start(PERFCTRD_BINARY, {});
        startAgent();
        cad = children.start(install / "apps/cad", {});
        ASSERT_GT(cad, 0);
        ASSERT_TRUE(eventually([&] { return focusedPid() == cad; }));
    }

    // Each application a copy of its program under apps/, suspended after the time-out.
    void installApplications(const std::vector<std::pair<std::string, std::string>>& programs) {
        std::filesystem::copy_file(DISABLER_BINARY, disabler,
                                   std::filesystem::copy_options::overwrite_existing);
        disabler = std::filesystem::canonical(disabler);
        std::filesystem::create_directories(install.path() / "apps");
        std::ofstream rules(install / "etc/torvane.rules");
        rules << "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\n";
        for (const auto& [handle, program] : programs) {
            std::filesystem::copy_file(program, install / ("apps/" + handle));
            rules << "handle=" << handle << "\nexe=" << install / ("apps/" + handle)
                  << "\ntimeout=" << timeoutSeconds
                  << "\nmethod=suspend\nkeyboard=0 40\nmouse=0 40\n-\n";
        }
        rules << "END\nBEGINrules\n";
        int priority = 0;
        for (const auto& program : programs)
            rules << ++priority << ", " << program.first << ", hour>=0\n";
        rules << "END\n";
    }

    void startAgent() {
        agent = QuorixTest::startProgram(
            SESSION_AGENT_BINARY,
            {"--config", install / "etc/torvane.conf", "--install-dir", install / "opt"}, agentLog);
        ASSERT_GT(agent, 0);
        ASSERT_TRUE(eventually([&] {
            return readText(agentLog).find("receiving as Vigilo_root") != std::string::npos;
        })) << readText(agentLog);
    }

    void TearDown() override {
        for (const int pid : processesOf(disabler))
            ::kill(pid, SIGKILL);
        if (agent > 0) {
            ::kill(agent, SIGTERM);
            QuorixTest::waitForProgram(agent, agentLog);
        }
    }

    int focusedPid() { return QuorixTest::focusedPid(connection); }
    void focusWindowOf(const std::vector<int>& pids) {
        QuorixTest::focusWindowOf(connection, pids);
    }

    void press(KeySym symbol) {
        const KeyCode code = XKeysymToKeycode(connection, symbol);
        XTestFakeKeyEvent(connection, code, True, 0);
        XTestFakeKeyEvent(connection, code, False, 0);
        XSync(connection, False);
    }

    void useTheApplication() {
        for (int i = 0; i < 10; ++i)
            press(XK_a + i);
        XTestFakeMotionEvent(connection, -1, 100, 100, 0);
        for (int i = 0; i < 5; ++i) {
            XTestFakeButtonEvent(connection, 1, True, 0);
            XTestFakeButtonEvent(connection, 1, False, 0);
        }
        XSync(connection, False);
    }

    int torvane() {
        return QuorixTest::runProgram(TORVANE_BINARY, {"-c", install / "etc/torvane.conf"},
                                      install / "torvane.txt")
            .exitCode;
    }

    // Back past the time-out, so that the next run disables the applications unless it sees use.
    void moveTheIdleClockBack(const std::vector<int>& pids = {}) {
        std::ofstream status(install / "state/cold.status");
        for (const int pid : pids.empty() ? std::vector<int>{cad} : pids)
            status << pid << "\t0\t" << Quorix::DateTime().seconds() - 2 * timeoutSeconds << "\n";
    }

    struct SavedStatus {
        int state = -1;
        long long since = 0;
    };
    SavedStatus saved(int of = 0) {
        std::ifstream file(install / "state/cold.status");
        SavedStatus status;
        int pid = 0;
        while (file >> pid >> status.state >> status.since)
            if (pid == (of ? of : cad))
                return status;
        return {};
    }

    std::vector<std::string> filesEndingWith(const std::string& suffix) {
        std::vector<std::string> names;
        for (const auto& name : QuorixTest::namesIn(install.path() / "tmp"))
            if (name.size() >= suffix.size() && name.ends_with(suffix))
                names.push_back(name);
        return names;
    }

    std::string logs() {
        return "agent:\n" + readText(agentLog) + "torvane:\n" + install.read("torvane.txt") +
               install.read("log/TorvaneDebugLog.log");
    }

    QuorixTest::TestDisplay desktop;
    std::optional<std::string> display;
    Display* connection = nullptr;
    QuorixTest::Installation install;
    QuorixTest::ChildProcesses children;
    std::filesystem::path disabler = install / "opt/bin/disabler";
    std::string agentLog = install / "agent.txt";
    int agent = 0;
    int cad = 0;
};

// Used, the application stays enabled; left idle past its time-out, it is suspended by the
// Disabler the session agent starts on the display, and runs again once the user resumes it.
TEST_F(SessionE2E, UsedItRunsIdleItIsSuspendedUntilResumed) {
    ASSERT_EQ(torvane(), 0) << logs();
    ASSERT_EQ(saved().state, 0) << logs();
    moveTheIdleClockBack();
    useTheApplication();
    const long long used = Quorix::DateTime().seconds();
    ASSERT_EQ(torvane(), 0) << logs();
    EXPECT_EQ(saved().state, 0) << logs();
    EXPECT_GE(saved().since, used) << "the use restarts the idle clock";
    EXPECT_TRUE(filesEndingWith(".request").empty());
    EXPECT_EQ(readText(agentLog).find("started"), std::string::npos) << logs();

    moveTheIdleClockBack();
    ASSERT_EQ(torvane(), 0) << logs();
    ASSERT_TRUE(eventually([&] { return processState(cad) == 'T'; })) << logs();
    ASSERT_TRUE(eventually([&] { return !filesEndingWith("-1.reply").empty(); })) << logs();
    EXPECT_NE(readText(agentLog).find("started " + disabler.string()), std::string::npos);
    ASSERT_EQ(torvane(), 0) << logs();
    EXPECT_EQ(saved().state, 1) << logs();

    // The user turns to the window (it never takes the keyboard by itself) and, after a calm
    // moment, presses Return (Resume), again until the Disabler ends: the window may need a
    // moment to show its page.
    for (int attempt = 0; attempt < 30 && !processesOf(disabler).empty(); ++attempt) {
        focusWindowOf(processesOf(disabler));
        std::this_thread::sleep_for(1500ms);
        press(XK_Return);
        const auto next = std::chrono::steady_clock::now() + 500ms;
        while (!processesOf(disabler).empty() && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(processesOf(disabler).empty()) << logs();
    EXPECT_NE(processState(cad), 'T');
    ASSERT_EQ(torvane(), 0) << logs();
    EXPECT_EQ(saved().state, 0) << logs();
}

// The user has a second display: its own agent measures the application shown there, the
// user's typing there keeps that application enabled, and the idle one's Disabler opens on the
// idle one's display.
TEST_F(SessionE2E, EachDisplayOfTheUserIsMeasuredByItsOwnAgent) {
    QuorixTest::XServer secondServer;
    const auto secondDisplay = secondServer.start();
    ASSERT_TRUE(secondDisplay);
    Display* second = XOpenDisplay(secondDisplay->c_str());
    ASSERT_TRUE(second);
    ::setenv("DISPLAY", secondDisplay->c_str(), 1);
    const std::string secondLog = install / "second-agent.txt";
    const int secondAgent = QuorixTest::startProgram(
        SESSION_AGENT_BINARY,
        {"--config", install / "etc/torvane.conf", "--install-dir", install / "opt"}, secondLog);
    ASSERT_GT(secondAgent, 0);
    const int cadThere = children.start(install / "apps/cad", {});
    ::setenv("DISPLAY", display->c_str(), 1);
    ASSERT_GT(cadThere, 0);
    ASSERT_TRUE(eventually([&] {
        return readText(secondLog).find("receiving as Vigilo_root") != std::string::npos &&
               QuorixTest::focusedPid(second) == cadThere;
    })) << readText(secondLog);

    ASSERT_EQ(torvane(), 0) << logs();
    moveTheIdleClockBack({cad, cadThere});
    for (int i = 0; i < 10; ++i) {
        const KeyCode code = XKeysymToKeycode(second, XK_a + i);
        XTestFakeKeyEvent(second, code, True, 0);
        XTestFakeKeyEvent(second, code, False, 0);
    }
    XSync(second, False);
    ASSERT_EQ(torvane(), 0) << logs() << "second agent:\n" << readText(secondLog);
    EXPECT_EQ(saved(cadThere).state, 0) << logs();
    ASSERT_TRUE(eventually([&] { return processState(cad) == 'T'; })) << logs();
    EXPECT_NE(processState(cadThere), 'T');
    // The Disabler and its stop guard.
    const auto disablers = processesOf(disabler);
    ASSERT_FALSE(disablers.empty()) << logs();
    for (const int pid : disablers) {
        const std::string environment = readText("/proc/" + std::to_string(pid) + "/environ");
        EXPECT_NE(environment.find("DISPLAY=" + *display + '\0'), std::string::npos);
        EXPECT_EQ(environment.find("DISPLAY=" + *secondDisplay + '\0'), std::string::npos);
    }
    EXPECT_EQ(readText(secondLog).find("started"), std::string::npos) << readText(secondLog);

    ::kill(secondAgent, SIGTERM);
    EXPECT_EQ(QuorixTest::waitForProgram(secondAgent, secondLog).exitCode, 0);
    XCloseDisplay(second);
}

// The same on a Wayland desktop, sway with its Xwayland. A native Wayland client (the terminal
// foot) cannot be watched per window: the session's idleness, which the compositor tells, is
// what measures it. The X applications under Xwayland are measured by their windows.
class WaylandSessionE2E : public SessionE2E {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/foot"))
            GTEST_SKIP() << "no foot (Debian package foot), the native Wayland application";
        const std::string why = sway.start();
        if (!why.empty())
            GTEST_SKIP() << why;
        ::setenv("WAYLAND_DISPLAY", sway.waylandDisplay().c_str(), 1);
        xDisplay.emplace(sway.xDisplay());
        installApplications({{"term", "/usr/bin/foot"}, {"cad", WINDOW_APPLICATION_BINARY}});
        children.start(PERFCTRD_BINARY, {});
        startAgent();
        ASSERT_NE(readText(agentLog).find("idleness is told by the Wayland compositor"),
                  std::string::npos)
            << readText(agentLog);
        term = children.start(install / "apps/term", {"--log-level=error"});
        ASSERT_GT(term, 0);
        ASSERT_TRUE(focus(term)) << sway.log();
    }

    void TearDown() override {
        SessionE2E::TearDown();
        ::unsetenv("WAYLAND_DISPLAY");
    }

    bool focus(int pid) {
        return eventually([&] { return sway.command("[pid=" + std::to_string(pid) + "] focus"); });
    }

    int startWindowApplication() {
        const int pid = children.start(install / "apps/cad", {});
        return pid > 0 && focus(pid) ? pid : 0;
    }

    // The freeze logs the monitor wrote, in one text.
    std::string freezeLogs() {
        std::string text;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(install.path() / "log"))
            if (entry.is_regular_file())
                text += readText(entry.path());
        return text;
    }

    // Two X applications, one typed into: it is used (its input seen, not missing data), the
    // other one idle and suspended.
    void expectMeasuredByWindow() {
        const int idle = startWindowApplication();
        const int used = startWindowApplication();
        ASSERT_TRUE(idle > 0 && used > 0) << sway.log();
        ASSERT_EQ(torvane(), 0) << logs();
        moveTheIdleClockBack({idle, used, term});
        const long long typed = Quorix::DateTime().seconds();
        ASSERT_TRUE(sway.type("hello world"));
        ASSERT_EQ(torvane(), 0) << logs();
        EXPECT_EQ(saved(used).state, 0) << logs();
        EXPECT_GE(saved(used).since, typed) << "the use restarts the idle clock";
        std::istringstream freeze(freezeLogs());
        for (std::string line; std::getline(freeze, line);)
            EXPECT_FALSE(line.find(":" + std::to_string(used) + ":") != std::string::npos &&
                         line.find(":4:missing:") != std::string::npos)
                << line;
        ASSERT_TRUE(eventually([&] { return processState(idle) == 'T'; })) << logs();
        EXPECT_NE(processState(used), 'T');
    }

    bool agentSaid(const std::string& text) {
        return eventually([&] { return readText(agentLog).find(text) != std::string::npos; });
    }

    QuorixTest::SwaySession sway;
    std::optional<QuorixTest::DisplayVariable> xDisplay;
    int term = 0;
};

// Typed into, the native client is missing data and stays enabled; once the whole session has
// had no input through a sample, it is idle, and suspended after its time-out.
TEST_F(WaylandSessionE2E, ANativeClientCountsAsUsedWhileTheSessionHasInput) {
    ASSERT_EQ(torvane(), 0) << logs();
    ASSERT_EQ(saved(term).state, 0) << logs();
    moveTheIdleClockBack({term});
    const long long typed = Quorix::DateTime().seconds();
    ASSERT_TRUE(sway.type("make all"));
    ASSERT_EQ(torvane(), 0) << logs();
    EXPECT_EQ(saved(term).state, 0) << logs();
    EXPECT_GE(saved(term).since, typed) << "a time the use was not known is no idle time";
    EXPECT_NE(processState(term), 'T');
    EXPECT_TRUE(filesEndingWith(".request").empty());
    EXPECT_NE(freezeLogs().find("# Missing usage data"), std::string::npos) << freezeLogs();
    EXPECT_NE(readText(agentLog).find("is a client of the Wayland compositor"), std::string::npos);

    // The compositor says "idle" a second after the last key: the next sample begins after it.
    // The first idle sample after the use does not find the time-out passed.
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(torvane(), 0) << logs();
    EXPECT_EQ(saved(term).state, 0) << logs();
    std::this_thread::sleep_for(2s);
    moveTheIdleClockBack({term});
    ASSERT_EQ(torvane(), 0) << logs();
    ASSERT_TRUE(eventually([&] { return processState(term) == 'T'; })) << logs();
    EXPECT_NE(readText(agentLog).find("started " + disabler.string()), std::string::npos);
    if (const char* folder = std::getenv("TORVANE_SCREENSHOTS")) {
        std::this_thread::sleep_for(2s);
        sway.screenshot(std::filesystem::path(folder) / "wayland-disabler.png");
    }
}

// Under Xwayland the typed window's application is used, the other one idle, whatever the
// session's idleness; the native client meanwhile is missing data.
TEST_F(WaylandSessionE2E, AnXClientUnderXwaylandIsMeasuredByItsWindow) {
    expectMeasuredByWindow();
    EXPECT_NE(processState(term), 'T');
}

// sway gives the Disabler's new window the keyboard: the words and Returns the user types on
// meanwhile press nothing there.
TEST_F(WaylandSessionE2E, TypingOnWhileTheDisablerAppearsPressesNothing) {
    const int idle = startWindowApplication();
    ASSERT_GT(idle, 0) << sway.log();
    ASSERT_TRUE(focus(term));
    ASSERT_EQ(torvane(), 0) << logs();
    std::atomic<bool> typingOn{true};
    std::thread typist([&] {
        while (typingOn)
            sway.typeLine("make all");
    });
    moveTheIdleClockBack({idle});
    const int ran = torvane();
    const bool suspended = eventually([&] { return processState(idle) == 'T'; });
    std::this_thread::sleep_for(4s);
    typingOn = false;
    typist.join();
    ASSERT_EQ(ran, 0) << logs();
    ASSERT_TRUE(suspended) << logs();
    EXPECT_EQ(processState(idle), 'T') << "a key typed on pressed Resume";
    EXPECT_FALSE(processesOf(disabler).empty()) << "a key typed on ended the window";
}

// Xwayland crashes and the compositor starts it again: the agent connects to the new one and
// measures the X applications there; it does not end.
TEST_F(WaylandSessionE2E, TheAgentConnectsToARestartedXwayland) {
    // This desktop's Xwayland only: others may run beside the test.
    for (const int pid : processesOf("/usr/bin/Xwayland")) {
        struct stat owner {};
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 &&
            owner.st_uid == sway.accountId())
            ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(agentSaid("went away; connecting to it again")) << logs();
    // The user's own agent is let in by Xwayland at once; this one runs as root.
    ASSERT_TRUE(sway.grantRoot()) << sway.log();
    ASSERT_TRUE(agentSaid("again; input before is missing data")) << logs();
    EXPECT_EQ(readText(agentLog).find("this agent ends"), std::string::npos) << logs();
    EXPECT_NE(processState(agent), 'Z');

    expectMeasuredByWindow();
}

// A Wayland session without Xwayland: the agent has only the compositor, which measures every
// process by the session's idleness; the Disabler is a Wayland window, which the user answers;
// and the agent ends with the compositor.
TEST_F(WaylandSessionE2E, WithoutXwaylandTheDisablerIsAWaylandWindowAndTheAgentEndsWithTheSession) {
    ::kill(agent, SIGTERM);
    ASSERT_EQ(QuorixTest::waitForProgram(agent, agentLog).exitCode, 0);
    xDisplay.reset();
    const QuorixTest::DisplayVariable noDisplay(std::nullopt);
    agentLog = install / "wayland-agent.txt";
    startAgent();
    EXPECT_NE(readText(agentLog).find("opens as a Wayland client"), std::string::npos);
    const int native = children.start(install / "apps/term", {"--log-level=error"});
    ASSERT_GT(native, 0);
    ASSERT_TRUE(focus(native));

    ASSERT_EQ(torvane(), 0) << logs();
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(torvane(), 0) << logs();
    std::this_thread::sleep_for(2s);
    moveTheIdleClockBack({native});
    ASSERT_EQ(torvane(), 0) << logs();
    ASSERT_TRUE(eventually([&] { return processState(native) == 'T'; })) << logs();
    const auto shown = [&] {
        for (const int pid : processesOf(disabler))
            if (sway.tree().find("\"pid\": " + std::to_string(pid) + ",") != std::string::npos)
                return pid;
        return 0;
    };
    ASSERT_TRUE(eventually([&] { return shown() > 0; })) << logs() << sway.tree();
    if (const char* folder = std::getenv("TORVANE_SCREENSHOTS")) {
        std::this_thread::sleep_for(1s);
        sway.screenshot(std::filesystem::path(folder) / "wayland-native-disabler.png");
    }
    // The user turns to the window and, after a calm moment, presses Return (Resume) until the
    // Disabler ends.
    for (int attempt = 0; attempt < 30 && !processesOf(disabler).empty(); ++attempt) {
        if (const int window = shown())
            focus(window);
        sway.press("Return");
        const auto next = std::chrono::steady_clock::now() + 500ms;
        while (!processesOf(disabler).empty() && std::chrono::steady_clock::now() < next)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(processesOf(disabler).empty()) << logs();
    EXPECT_NE(processState(native), 'T');

    sway.stop();
    const auto ended = QuorixTest::waitForProgram(agent, agentLog);
    agent = 0;
    EXPECT_EQ(ended.exitCode, 4) << ended.output;
    EXPECT_NE(ended.output.find("the Wayland compositor went away"), std::string::npos)
        << ended.output;
}

} // namespace
