#include "IPC/IPCClient.h"
#include "IPC/IPCException.h"
#include "e2e/ProgramRunner.h"
#include "support/Installation.h"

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

// The real agent of this account (root) in a throw-away installation whose Disabler is a
// script that notes its DISPLAY and arguments.
class SessionAgentProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        install.setRegistry("ConfigurationDir", "REG_SZ", install / "etc");
        install.setRegistry("InstallDir", "REG_SZ", install / "opt");
        std::ofstream(install / "opt/bin/disabler")
            << "#!/bin/sh\nprintf '%s|%s\\n' \"$DISPLAY\" \"$*\" >> '" << record << "'\n";
        ASSERT_EQ(::chmod((install / "opt/bin/disabler").c_str(), 0755), 0);
        const char* display = std::getenv("DISPLAY");
        if (display)
            savedDisplay = display;
        ::setenv("DISPLAY", ":42", 1);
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

    // The monitor's message, sent again until the agent's receiver is there.
    bool sendRunProg(const std::string& requestPath) {
        const std::string line = (install / "opt/bin/disabler") + "|\"" + requestPath + "\"";
        return eventually([&] {
            try {
                return Quorix::IPCClient("Vigilo_root", 0).send("RUN_PROG", "disabler", line, "");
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

    QuorixTest::Installation install;
    const std::string record = install / "disabler.record";
    std::optional<std::string> savedDisplay;
};

TEST_F(SessionAgentProgramTest, StartsTheDisablerInItsSessionAndStaysTheOnlyAgent) {
    const std::string firstOutput = install / "first.out";
    const int first = QuorixTest::startProgram(SESSION_AGENT_BINARY, {}, firstOutput);
    ASSERT_GT(first, 0);

    const std::string one = request("disable-1.request");
    ASSERT_TRUE(sendRunProg(one)) << readFile(firstOutput);
    ASSERT_TRUE(eventually([&] { return recordedRuns() == 1; })) << readFile(firstOutput);
    EXPECT_EQ(readFile(record), ":42|" + one + "\n");

    const std::string secondOutput = install / "second.out";
    const int second = QuorixTest::startProgram(SESSION_AGENT_BINARY, {}, secondOutput);
    ASSERT_GT(second, 0);
    EXPECT_EQ(waitBounded(second), 3);
    EXPECT_NE(readFile(secondOutput).find("running already"), std::string::npos)
        << readFile(secondOutput);

    const std::string two = request("disable-2.request");
    ASSERT_TRUE(sendRunProg(two));
    ASSERT_TRUE(eventually([&] { return recordedRuns() == 2; })) << readFile(firstOutput);
    EXPECT_EQ(readFile(record), ":42|" + one + "\n:42|" + two + "\n");

    ::kill(first, SIGTERM);
    EXPECT_EQ(waitBounded(first), 0);
    const std::string log = readFile(firstOutput);
    EXPECT_NE(log.find("receiving as Vigilo_root"), std::string::npos) << log;
    EXPECT_NE(log.find("started " + (install / "opt/bin/disabler")), std::string::npos) << log;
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
