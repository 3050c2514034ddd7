/*
 * Tests the StopGuard and the GuardRecord it keeps. GuardRecord parses the lines the Disabler
 * sends (key, stopped pid with start ticks, resumed pid, published reply number). From them it
 * tracks which processes are still stopped and which resumes no published reply covers yet. The
 * fixture forks a sleep, stops it and reads its start ticks from /proc. It then starts a guard for
 * a request path and marks reply 1 as published. Each test tells the guard of stops and resumes,
 * destroys it, and checks the reply files left behind and whether the child was let run.
 */
#include "disabler/StopGuard.h"

#include "Process/ProcText.h"
#include "System/ThisProcess.h"
#include "disabler/ReplyFile.h"
#include "support/DisablerFakes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorix;
using namespace QuorixTest;

namespace {

// Traced: pid 0, a negative pid, a non-numeric start and "20x" are all ignored; 10 is resumed, so
// only 20 stays stopped with 777, and publish 2 answers the resume of 10.
TEST(GuardRecord, ReadsWhatTheDisablerSends) {
    GuardRecord record;
    for (const std::string& line :
         {GuardRecord::keyLine("cad x;proc(10,20)"), GuardRecord::stoppedLine(10, 555),
          GuardRecord::stoppedLine(20, 777), GuardRecord::publishedLine(1),
          GuardRecord::resumedLine(10), std::string("stopped 0 5"), std::string("stopped -3 5"),
          std::string("stopped 30 x"), std::string("resumed 20x"), std::string("nonsense"),
          GuardRecord::publishedLine(2)})
        record.read(line);
    EXPECT_EQ(record.key(), "cad x;proc(10,20)");
    EXPECT_EQ(record.stopped(), (std::map<int, std::uint64_t>{{20, 777}}));
    EXPECT_TRUE(record.resumedUnanswered().empty()) << "answered by the file published last";
    EXPECT_EQ(record.lastPublished(), 2);
    // A resume that comes after the last publish stays unanswered.
    record.read(GuardRecord::resumedLine(20));
    EXPECT_EQ(record.resumedUnanswered(), std::set<int>{20});
}

// Polls /proc up to 2000 times 1 ms apart, about two seconds, until being in state 'T' matches the
// wish.
bool waitForState(pid_t pid, bool stopped) {
    for (int i = 0; i < 2000; ++i) {
        if ((processState(pid) == 'T') == stopped)
            return true;
        ::usleep(1000);
    }
    return false;
}

// A stopped application of the test's own, and a guard that is told about it.
class StopGuardTest : public testing::Test {
protected:
    void SetUp() override {
        // The child becomes a sleep of 30 s; if exec fails it exits with 127.
        application_ = ::fork();
        if (application_ == 0) {
            ::execl("/bin/sleep", "sleep", "30", nullptr);
            ::_exit(127);
        }
        ASSERT_GT(application_, 0);
        ASSERT_EQ(::kill(application_, SIGSTOP), 0);
        // SIGSTOP takes effect asynchronously, so the state is awaited before the start ticks are
        // read.
        ASSERT_TRUE(waitForState(application_, true));
        // Start ticks tell this process from a later one reusing its pid; the second case of
        // LeavesAlone passes startTime_ + 1 to be seen as another process.
        startTime_ =
            *ProcText::startTicks(readText("/proc/" + std::to_string(application_) + "/stat"));
        guard_ = StopGuard::start(request_, log_);
        ASSERT_NE(guard_, nullptr);
        guard_->setKey(key_);
        // Reply 1 counts as published, so the next reply the guard writes is number 2.
        guard_->published(1);
    }
    void TearDown() override {
        ::kill(application_, SIGKILL);
        ::waitpid(application_, nullptr, 0);
    }

    // What the monitor would find from this Disabler after the guard has acted.
    std::vector<std::string> repliesAfterTheEnd() {
        // Destroying the guard makes it act on whatever the record still holds; the folder is read
        // after that.
        guard_.reset();
        return replyFiles(folder_.path());
    }

    TempDir folder_;
    std::string request_ = folder_ / "disable-9.request";
    DebugLog log_;
    pid_t application_ = 0;
    std::uint64_t startTime_ = 0;
    std::unique_ptr<StopGuard> guard_;
    std::string key_ = "cad;proc(" + std::to_string(application_) + ")";
};

TEST_F(StopGuardTest, LetsTheApplicationRunWhenTheDisablerEndsWithItStopped) {
    guard_->stopped(application_, startTime_);
    EXPECT_EQ(repliesAfterTheEnd(), std::vector<std::string>{key_ + "=running\n"});
    EXPECT_TRUE(waitForState(application_, false));
    // Number 2 follows the published(1) given in SetUp.
    const std::string expected = ReplyFile::finalPath(request_, ThisProcess::processId(), 2);
    EXPECT_TRUE(std::filesystem::exists(expected)) << "the name the Disabler would have used next";
}

TEST_F(StopGuardTest, LeavesAloneWhatWasAnsweredForOrIsAnotherProcess) {
    // Two cases: a stop answered by a resume and a published reply, and a stop whose start ticks
    // differ from the child's.
    const std::vector<std::function<void()>> cases = {
        [&] {
            guard_->stopped(application_, startTime_);
            guard_->resumed(application_);
            guard_->published(2);
        },
        [&] { guard_->stopped(application_, startTime_ + 1); },
    };
    for (const auto& tell : cases) {
        tell();
        EXPECT_TRUE(repliesAfterTheEnd().empty());
        EXPECT_EQ(processState(application_), 'T');
        // repliesAfterTheEnd destroyed the guard, so a fresh one is started for the next case.
        guard_ = StopGuard::start(request_, log_);
        guard_->setKey(key_);
    }
}

// The Disabler let the application run and wrote "running", but died before that reply was
// published: the monitor must still learn it.
TEST_F(StopGuardTest, AnswersForWhatTheDisablerResumedButCouldNotPublish) {
    guard_->stopped(application_, startTime_);
    guard_->resumed(application_);
    EXPECT_EQ(repliesAfterTheEnd(), std::vector<std::string>{key_ + "=running\n"});
    // The guard only writes the reply here; since the record no longer holds the child as stopped,
    // no continue is sent and it stays 'T'.
    EXPECT_EQ(processState(application_), 'T') << "the guard continues only what is still stopped";
}

} // namespace
