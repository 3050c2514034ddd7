#include "IPC/IPCClient.h"
#include "IPC/IPCException.h"
#include "System/RuntimeFolders.h"
#include "e2e/ProgramRunner.h"
#include "support/Installation.h"
#include "support/XServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The real agent of this account (root) on an X server of the test's own, in a throw-away
// installation whose Disabler is a script that notes its DISPLAY and arguments.
class SessionAgentProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto started = xserver.start();
        if (!started)
            GTEST_SKIP() << "No Xvfb";
        display = *started;
        install.setRegistry("ConfigurationDir", "REG_SZ", install / "etc");
        install.setRegistry("InstallDir", "REG_SZ", install / "opt");
        std::ofstream(install / "opt/bin/disabler")
            << "#!/bin/sh\nprintf '%s|%s\\n' \"$DISPLAY\" \"$*\" >> '" << record << "'\n";
        ASSERT_EQ(::chmod((install / "opt/bin/disabler").c_str(), 0755), 0);
        if (const char* old = std::getenv("DISPLAY"))
            savedDisplay = old;
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    void TearDown() override {
        if (savedDisplay)
            ::setenv("DISPLAY", savedDisplay->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }

    std::string request(const std::string& name) {
        const std::string path = install / ("tmp/" + name);
        std::ofstream(path) << "method=susp\n";
        return path;
    }

    // The monitor's message to the agent of the display's session, sent again until the
    // agent's receiver is there.
    bool sendRunProg(const std::string& requestPath, const std::string& toDisplay) {
        const std::string line = (install / "opt/bin/disabler") + "|\"" + requestPath + "\"";
        const std::string session = Quorix::RuntimeFolders::sessionOfDisplay(toDisplay);
        return eventually([&] {
            try {
                return Quorix::IPCClient("Vigilo_root", 0, session)
                    .send("RUN_PROG", "disabler", line, "");
            } catch (const Quorix::IPCException&) {
                return false; // the agent has not made its folder yet
            }
        });
    }

    std::size_t recordedRuns() {
        const std::string text = readFile(record);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // The program's exit status, or nothing when it did not end within the bound (it is then
    // killed).
    static std::optional<int> waitBounded(int pid) {
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    QuorixTest::XServer xserver;
    std::string display;
    QuorixTest::Installation install;
    const std::string record = install / "disabler.record";
    std::optional<std::string> savedDisplay;
};

TEST_F(SessionAgentProgramTest, StartsTheDisablerInItsSessionAndStaysTheOnlyAgentThere) {
    const std::string firstOutput = install / "first.out";
    const int first = QuorixTest::startProgram(SESSION_AGENT_BINARY, {}, firstOutput);
    ASSERT_GT(first, 0);

    const std::string one = request("disable-1.request");
    ASSERT_TRUE(sendRunProg(one, display)) << readFile(firstOutput);
    ASSERT_TRUE(eventually([&] { return recordedRuns() == 1; })) << readFile(firstOutput);
    EXPECT_EQ(readFile(record), display + "|" + one + "\n");

    const std::string secondOutput = install / "second.out";
    const int second = QuorixTest::startProgram(SESSION_AGENT_BINARY, {}, secondOutput);
    ASSERT_GT(second, 0);
    EXPECT_EQ(waitBounded(second), 3);
    EXPECT_NE(readFile(secondOutput).find("running already"), std::string::npos)
        << readFile(secondOutput);

    // The same user's second display has an agent of its own, which starts its Disabler there.
    QuorixTest::XServer secondServer;
    const auto secondDisplay = secondServer.start();
    ASSERT_TRUE(secondDisplay);
    ::setenv("DISPLAY", secondDisplay->c_str(), 1);
    const std::string thirdOutput = install / "third.out";
    const int third = QuorixTest::startProgram(SESSION_AGENT_BINARY, {}, thirdOutput);
    ASSERT_GT(third, 0);
    const std::string two = request("disable-2.request");
    ASSERT_TRUE(sendRunProg(two, *secondDisplay)) << readFile(thirdOutput);
    ASSERT_TRUE(eventually([&] { return recordedRuns() == 2; })) << readFile(thirdOutput);
    EXPECT_EQ(readFile(record), display + "|" + one + "\n" + *secondDisplay + "|" + two + "\n");

    for (const int agent : {first, third}) {
        ::kill(agent, SIGTERM);
        EXPECT_EQ(waitBounded(agent), 0);
    }
    const std::string log = readFile(firstOutput);
    EXPECT_NE(log.find("receiving as Vigilo_root"), std::string::npos) << log;
    EXPECT_NE(log.find("started " + (install / "opt/bin/disabler")), std::string::npos) << log;
}

// An agent that outlived its display would keep the session's lock and answer nothing useful:
// it ends, and the agent of the display's next session starts.
TEST_F(SessionAgentProgramTest, AnAgentWhoseDisplayGoesAwayEndsAndTheNextOneStarts) {
    const std::string output = install / "agent.out";
    const int agent = QuorixTest::startProgram(SESSION_AGENT_BINARY, {}, output);
    ASSERT_GT(agent, 0);
    ASSERT_TRUE(sendRunProg(request("disable-1.request"), display)) << readFile(output);
    xserver.stop();
    EXPECT_EQ(waitBounded(agent), 4) << readFile(output);
    EXPECT_NE(readFile(output).find("the X display went away"), std::string::npos)
        << readFile(output);

    const auto next = xserver.start();
    ASSERT_TRUE(next);
    ::setenv("DISPLAY", next->c_str(), 1);
    const std::string nextOutput = install / "next.out";
    const int nextAgent = QuorixTest::startProgram(SESSION_AGENT_BINARY, {}, nextOutput);
    ASSERT_GT(nextAgent, 0);
    const std::string request2 = request("disable-2.request");
    ASSERT_TRUE(sendRunProg(request2, *next)) << readFile(nextOutput);
    ASSERT_TRUE(eventually([&] { return recordedRuns() == 2; })) << readFile(nextOutput);
    ::kill(nextAgent, SIGTERM);
    EXPECT_EQ(waitBounded(nextAgent), 0);

    // A display that cannot be opened at all is no session to hold.
    ::setenv("DISPLAY", ":59999", 1);
    const int orphan = QuorixTest::startProgram(SESSION_AGENT_BINARY, {}, output);
    ASSERT_GT(orphan, 0);
    EXPECT_EQ(waitBounded(orphan), 4) << readFile(output);
}

TEST_F(SessionAgentProgramTest, WithoutAWorkFolderItEndsAtOnce) {
    install.removeLine("temp (DirName)");
    const std::string output = install / "agent.out";
    const int agent = QuorixTest::startProgram(SESSION_AGENT_BINARY, {}, output);
    ASSERT_GT(agent, 0);
    EXPECT_EQ(waitBounded(agent), 1);
    EXPECT_NE(readFile(output).find("Quorix.directories.temp"), std::string::npos)
        << readFile(output);
}

} // namespace
