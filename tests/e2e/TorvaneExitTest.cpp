#include "ProgramRunner.h"
#include "System/Monopoly.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using QuorixTest::runProgram;

namespace {

class TorvaneExit : public testing::Test {
protected:
    QuorixTest::ProgramResult torvane(const std::vector<std::string>& arguments) {
        return runProgram(TORVANE_BINARY, arguments, runtime / "output.txt");
    }

    // Another process that takes the single-instance lock and keeps it until it is killed.
    pid_t startLockHolder() {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            Quorix::Monopoly guard("Torvane");
            const char held = guard.lock() ? 'y' : 'n';
            (void)!::write(ready[1], &held, 1);
            for (;;)
                ::pause();
        }
        char held = 0;
        EXPECT_EQ(::read(ready[0], &held, 1), 1);
        EXPECT_EQ(held, 'y');
        ::close(ready[0]);
        ::close(ready[1]);
        return pid;
    }

    QuorixTest::RuntimeDir runtime;
};

TEST_F(TorvaneExit, RunWithoutApplicationsEndsWithZero) {
    const auto result = torvane({"-i", "30"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("(21.25)    Torvane: run 1 examined 0 processes."),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Application Torvane has finished."), std::string::npos);
}

TEST_F(TorvaneExit, SecondInstanceEndsWith21UntilTheHolderDies) {
    const pid_t holder = startLockHolder();
    const auto refused = torvane({});
    EXPECT_EQ(refused.exitCode, 21);
    EXPECT_EQ(refused.output, "");

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(torvane({}).exitCode, 0);
}

TEST_F(TorvaneExit, FailedInitialisationEndsWith2AndStillSaysGoodbye) {
    const auto result = torvane({"-i", "soon"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.output.find("Option -i needs a number of seconds"), std::string::npos);
    EXPECT_NE(result.output.find("Application Torvane has finished."), std::string::npos);
}

TEST_F(TorvaneExit, HelpNamesTheOptionsAndExitCodes) {
    const auto result = torvane({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find("-c FILE"), std::string::npos);
    EXPECT_NE(result.output.find("21 another torvane is running"), std::string::npos);
}

} // namespace
