#include "ProgramRunner.h"
#include "System/InventoryOps.h"
#include "Time/DateTime.h"
#include "disabler/Disabler.h"
#include "disabler/ReplyFile.h"
#include "support/ChildProcesses.h"
#include "support/DisablerFakes.h"
#include "support/Installation.h"
#include "support/StandInHostAgent.h"
#include "support/StandInRecorder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>

using QuorixTest::readText;

namespace {

char stateOf(int pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Polls up to 30 seconds: the programs start a window and a worker on a loaded machine.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The real disabler on Qt's offscreen platform, without an X display (its window steps are
// skipped), on a copy of sleep(1) that stands in for the application.
class DisablerE2E : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("DISPLAY");
        application = children.startCopyOfSleep(runtime / "apps/cad");
        ASSERT_GT(application, 0);
        key = "cad;proc(" + std::to_string(application) + ")";
    }
    void TearDown() override {
        if (disabler > 0) {
            ::kill(disabler, SIGKILL);
            QuorixTest::waitForProgram(disabler, output);
        }
    }

    // The request is written after the application started, as the monitor's always is.
    void start(const std::string& request, const std::string& argument = "") {
        QuorixTest::writeText(requestPath, request);
        disabler = QuorixTest::startProgram(DISABLER_BINARY,
                                            {argument.empty() ? requestPath : argument}, output);
        ASSERT_GT(disabler, 0);
    }

    int end(int signal) {
        ::kill(disabler, signal);
        const int code = QuorixTest::waitForProgram(disabler, output).exitCode;
        disabler = 0;
        return code;
    }

    std::string reply(int pid, int counter) {
        const std::string path = Quorix::ReplyFile::finalPath(requestPath, pid, counter);
        return std::filesystem::exists(path) ? readText(path) : std::string();
    }

    QuorixTest::RuntimeDir runtime;
    QuorixTest::ChildProcesses children;
    std::string requestPath = runtime / "disable-77.request";
    std::string output = runtime / "output.txt";
    int application = 0;
    int disabler = 0;
    std::string key;
};

TEST_F(DisablerE2E, RejectedRequestExitsWithTwoAndSaysTheProcessesRun) {
    start("method=term\nref=cad\nproc=" + std::to_string(application) + "\nproc=x\n");
    const int pid = disabler;
    const auto result = QuorixTest::waitForProgram(disabler, output);
    disabler = 0;
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.output.find("cannot be carried out"), std::string::npos) << result.output;
    EXPECT_EQ(reply(pid, 1), key + "=running:rejected\n");
    EXPECT_NE(stateOf(application), 'T');
}

TEST_F(DisablerE2E, CountdownRunsOutThenTheEndLetsTheApplicationRun) {
    start("method=susp\nref=cad\nproc=" + std::to_string(application) + "\nirq=1\n",
          "\"" + requestPath + "\"");
    ASSERT_TRUE(eventually([&] { return stateOf(application) == 'T'; })) << readText(output);
    ASSERT_TRUE(eventually([&] { return !reply(disabler, 1).empty(); }));
    EXPECT_EQ(reply(disabler, 1), key + "=disabled:susp\n");
    const int pid = disabler;
    EXPECT_EQ(end(SIGTERM), 0);
    EXPECT_NE(stateOf(application), 'T');
    EXPECT_EQ(reply(pid, 2), key + "=running\n");
}

TEST_F(DisablerE2E, KilledDisablerLeavesNothingStopped) {
    start("method=susp\nref=cad\nproc=" + std::to_string(application) + "\n");
    ASSERT_TRUE(eventually([&] { return stateOf(application) == 'T'; })) << readText(output);
    ASSERT_TRUE(eventually([&] { return !reply(disabler, 1).empty(); }));
    const int pid = disabler;
    end(SIGKILL);
    EXPECT_TRUE(eventually([&] { return stateOf(application) != 'T'; }));
    EXPECT_TRUE(eventually([&] { return reply(pid, 2) == key + "=running\n"; }))
        << "the guard answers under the Disabler's next name";
}

TEST_F(DisablerE2E, TerminateEndsTheApplication) {
    start("method=term\nref=cad\nproc=" + std::to_string(application) + ":" +
          (runtime / "apps/cad") + "\n");
    EXPECT_TRUE(
        eventually([&] { return ::waitpid(application, nullptr, WNOHANG) == application; }));
    EXPECT_TRUE(eventually([&] { return reply(disabler, 1) == key + "=disabled:term\n"; }));
    EXPECT_EQ(end(SIGTERM), 0);
}

// The monitor decides, the Disabler it asked for acts, and the monitor's next runs read what
// it did: disabled, then running again.
TEST(DisablerLoopE2E, MonitorAndDisablerAgreeOnTheState) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("DISPLAY");
    QuorixTest::Installation install;
    QuorixTest::ChildProcesses children;
    const std::string user = Quorix::InventoryOps::getUserName();
    QuorixTest::StandInRecorder recorder{
        user, [](int) { return std::to_string(Quorix::DateTime().seconds()) + ",0,0"; }};
    QuorixTest::StandInHostAgent agent(user);
    std::ofstream(install / "etc/torvane.rules")
        << "BEGINglobal\ndisable-threshold: 50\nEND\nBEGINapplications\nhandle=cad\nexe="
        << install / "apps/cad"
        << "\ntimeout=3600\nmethod=suspend\nkeyboard=0 40\nmouse=0 40\n"
        << "-\nEND\nBEGINrules\n1, cad, hour>=0\nEND\n";
    children.start(PERFCTRD_BINARY, {});
    const int cad = children.startCopyOfSleep(install / "apps/cad");
    std::ofstream(install / "state/cold.status")
        << cad << "\t0\t" << Quorix::DateTime().seconds() - 7200 << "\n";
    const auto torvane = [&] {
        return QuorixTest::runProgram(TORVANE_BINARY, {"-c", install / "etc/torvane.conf"},
                                      install / "torvane.txt")
            .exitCode;
    };
    const auto savedState = [&] {
        std::ifstream file(install / "state/cold.status");
        int pid = 0, state = -1, since = 0;
        while (file >> pid >> state >> since)
            if (pid == cad)
                return state;
        return -1;
    };

    ASSERT_EQ(torvane(), 0);
    const auto messages = agent.messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string command = messages[0][2];
    const std::string argument = command.substr(command.find('|') + 1);
    const int disabler =
        QuorixTest::startProgram(DISABLER_BINARY, {argument}, install / "disabler.txt");
    ASSERT_TRUE(eventually([&] { return stateOf(cad) == 'T'; })) << install.read("disabler.txt");
    const std::string firstReply =
        Quorix::ReplyFile::finalPath(Quorix::Disabler::parameterPathOf(argument), disabler, 1);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(firstReply); }));

    ASSERT_EQ(torvane(), 0);
    EXPECT_EQ(savedState(), 1);
    ::kill(disabler, SIGTERM);
    EXPECT_EQ(QuorixTest::waitForProgram(disabler, install / "disabler.txt").exitCode, 0);
    EXPECT_NE(stateOf(cad), 'T');
    ASSERT_EQ(torvane(), 0);
    EXPECT_EQ(savedState(), 0);
}

} // namespace
