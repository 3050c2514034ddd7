/*
 * Exercises Process, which gathers facts about a pid (executable path, owning user, account, start
 * time) and logs its steps through the process module's LoggerUnit. The fixture installs a
 * LoggerUnit over a RecordingLogger before each test and an empty handle afterwards, so log lines
 * can be searched and nothing logs into a dead recorder later. The tests cover this live process,
 * a child that has been reaped, another account's process (root only), and the modes that record
 * without collecting.
 */
#include "Process/Process.h"
#include "Logger/LogSettings.h"
#include "System/StringUtils.h"

#include "support/RecordingLogger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorix;

namespace {

class ProcessTest : public testing::Test {
protected:
    void SetUp() override {
        setDebugLevel(5);
        // Level 5 is the highest accepted level, so the module's traced lines that the tests
        // search for pass the filter.
        initProcessModule(CountedHandle<LoggerUnit>::make(recording.logger, 25));
    }
    void TearDown() override { initProcessModule(CountedHandle<LoggerUnit>()); }

    QuorixTest::RecordingLogger recording;
};

TEST_F(ProcessTest, DescribesThisProcess) {
    // With no start time given and COLLECT mode, the Process reads everything, including its start
    // time, itself.
    const Process self(::getpid(), std::nullopt, Process::COLLECT);
    const std::string real = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(self.state(), PROCESS_INFO_COLLECTED);
    EXPECT_EQ(self.executablePath(), real);
    EXPECT_EQ(self.executable(), lowerCopy(real));
    const std::string user = ::getpwuid(::getuid())->pw_name;
    EXPECT_EQ(self.user(), user);
    EXPECT_EQ(self.domain(), processModuleComputerName());
    // The account is built as two backslashes, then the computer name, then one backslash and the
    // user name.
    EXPECT_EQ(self.account(), "\\\\" + processModuleComputerName() + "\\" + user);
    EXPECT_LE(self.startTime(), DateTime());
    // This test process started recently, so its start time must fall within the last hour.
    EXPECT_GT(self.startTime(), DateTime() - TimeSpan(3600));
    EXPECT_TRUE(recording.messenger->contains("   getProcessInfo2: Finished with process."));

    const auto ids = listProcessIds();
    EXPECT_TRUE(ids.count(::getpid()));
    EXPECT_FALSE(ids.count(0));
}

TEST_F(ProcessTest, EndedProcessIsLost) {
    // The child leaves through _exit so it skips GoogleTest's exit handling; once it is reaped,
    // its pid no longer exists.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const Process gone(child, std::nullopt, Process::COLLECT);
    // Collection of a vanished pid gives placeholders, and since no start time could be read,
    // "now" is used, as the log line confirms.
    EXPECT_EQ(gone.executable(), "<<lost>>");
    EXPECT_EQ(gone.state(), PROCESS_UNKNOWN);
    EXPECT_EQ(gone.user(), "<<unknown>>");
    EXPECT_TRUE(recording.messenger->contains("   openProcess.getProcessInfo2: Process lost."));
    EXPECT_TRUE(recording.messenger->contains(
        "   Process: No start time registered. Setting start = now."));
}

TEST_F(ProcessTest, OtherAccountsProcessIsAccessDenied) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take another account's identity";
    const pid_t owner = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        // The group ids are dropped first, because after the uid is dropped the process could no
        // longer change its group ids.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        // The child reports its result only through its exit status, because expectations checked
        // in a forked child are not seen by the parent.
        const Process other(owner, std::nullopt, Process::COLLECT);
        ::_exit(other.executable() == "(ACCESS DENIED)" && other.state() == PROCESS_UNKNOWN ? 0
                                                                                            : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcessTest, RecordsWithoutCollecting) {
    // ENDED mode keeps the given start time without reading /proc, so names stay unknown until
    // copyStrings takes them from a collected Process.
    Process ended(::getpid(), DateTime(1000), Process::ENDED);
    EXPECT_EQ(ended.state(), PROCESS_ENDED);
    EXPECT_EQ(ended.startTime(), DateTime(1000));
    EXPECT_FALSE(ended.executableKnown());
    const Process self(::getpid(), std::nullopt, Process::COLLECT);
    ended.copyStrings(self);
    EXPECT_TRUE(ended.executableKnown());
    EXPECT_EQ(ended.account(), self.account());
    // 7 is not a known mode and leaves the state at PROCESS_UNKNOWN.
    EXPECT_EQ(Process(::getpid(), std::nullopt, 7).state(), PROCESS_UNKNOWN);
}

} // namespace
