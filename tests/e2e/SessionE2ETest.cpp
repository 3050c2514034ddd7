// The whole system on an X server of the test's own, with no stand-ins: the monitor, the counter
// service, this account's (root's) session agent with its activity recorder and host agent, and
// the Disabler the agent starts. The application is a window of its own, its input sent by XTEST.
#include "ProgramRunner.h"
#include "Time/DateTime.h"
#include "support/ChildProcesses.h"
#include "support/DisablerFakes.h"
#include "support/Installation.h"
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
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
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

        std::filesystem::copy_file(DISABLER_BINARY, disabler,
                                   std::filesystem::copy_options::overwrite_existing);
        disabler = std::filesystem::canonical(disabler);
        std::ofstream(install / "etc/torvane.rules")
            << "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\nhandle=cad\nexe="
            << install / "apps/cad"
            << "\ntimeout=" << timeoutSeconds
            << "\nmethod=suspend\nkeyboard=0 40\nmouse=0 40\n-\nEND\nBEGINrules\n1, cad, "
               "hour>=0\nEND\n";
        children.start(PERFCTRD_BINARY, {});
        agent = QuorixTest::startProgram(
            SESSION_AGENT_BINARY,
            {"--config", install / "etc/torvane.conf", "--install-dir", install / "opt"}, agentLog);
        ASSERT_GT(agent, 0);
        ASSERT_TRUE(eventually([&] {
            return readText(agentLog).find("receiving as Vigilo_root") != std::string::npos;
        })) << readText(agentLog);

        std::filesystem::create_directories(install.path() / "apps");
        std::filesystem::copy_file(WINDOW_APPLICATION_BINARY, install / "apps/cad");
        cad = children.start(install / "apps/cad", {});
        ASSERT_GT(cad, 0);
        ASSERT_TRUE(eventually([&] { return focusedPid() == cad; }));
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

    // The user turns to the window (it never takes the keyboard by itself) and presses Return
    // (Resume), again until the Disabler ends: the window may need a moment to show its page.
    for (int attempt = 0; attempt < 60 && !processesOf(disabler).empty(); ++attempt) {
        focusWindowOf(processesOf(disabler));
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

} // namespace
