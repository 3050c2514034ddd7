/*
 * Tests Disabler, the core that loads a disable request file and turns it into a chain of steps
 * such as suspend, resume, terminate, restart, standby, close and quit. It runs them through a
 * FakeProcessControl and ScriptedLicenses. A test takes a step with nextAction, runs it with
 * submit and answers its prompt with choose, which decides what is queued next. The core reports
 * through the event's promptState, taken-once abort codes and error flags, detail lines, and reply
 * files that finishedReplies collects after shutdown. Table tests call startOver between cases, so
 * each case meets a new core, a new fake and an empty folder.
 */
#include "disabler/Disabler.h"

#include "support/DisablerFakes.h"
#include "support/OtherAccount.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace Quorix;
using namespace QuorixTest;

namespace {

class CoreTest : public testing::Test {
protected:
    // load must succeed here; tests of a rejected request build the core by hand instead.
    void load(const std::string& request) {
        writeText(path_, request);
        core_ = std::make_unique<Disabler>(path_, *processes_, licenses_, licenses_, log_);
        ASSERT_TRUE(core_->load());
    }

    // A fresh start for the next case of a table.
    void startOver() {
        // The core is destroyed before the fake it was given is replaced, and the folder is
        // emptied so that one case's replies never show up in the next.
        core_.reset();
        processes_ = std::make_unique<FakeProcessControl>();
        for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
            std::filesystem::remove(entry.path());
    }

    // Takes the next step, has it executed and returns it.
    DisableAction* runNext() {
        // Null when nothing is queued; otherwise the step must be accepted and must finish within
        // waitForStep's wait.
        DisableAction* step = core_->nextAction();
        if (!step)
            return nullptr;
        EXPECT_TRUE(core_->submit(step));
        EXPECT_TRUE(waitForStep(*step));
        return step;
    }

    std::vector<ActionType> pendingTypes() {
        std::vector<ActionType> types;
        // Each nextAction call takes a step off the queue, so this empties it; nothing taken here
        // is run.
        while (DisableAction* step = core_->nextAction())
            types.push_back(step->type);
        return types;
    }

    std::vector<std::string> details() {
        std::vector<std::string> lines;
        // Lines are taken until takeDetailLine yields nothing, and each line is handed out only
        // once.
        while (auto line = core_->takeDetailLine())
            lines.push_back(*line);
        return lines;
    }

    // Every reply line, file by file, once the core has finished.
    std::vector<std::string> finishedReplies() {
        // Shuts down first, so every reply is written before the folder is read.
        core_->shutdown();
        return replyFiles(folder_.path());
    }

    TempDir folder_;
    // The 4711 in the request's name comes back in the reply names tested at the end.
    std::string path_ = folder_ / "disable-4711.request";
    std::unique_ptr<FakeProcessControl> processes_ = std::make_unique<FakeProcessControl>();
    ScriptedLicenses licenses_;
    DebugLog log_;
    std::unique_ptr<Disabler> core_;
};

// Prefix of every reply in the step table, for ref=cad with processes 120 and 340.
const char* const key = "cad;proc(120,340)=";

// One row of the step table: the request, how the fake is set up beforehand, and what the first
// step must leave behind.
struct StepCase {
    const char* name;
    std::string request;
    std::function<void(FakeProcessControl&)> script;
    ActionState state;
    std::vector<std::string> replies; // finished files
    // 0 for success, otherwise the ABORT_ code, which also raises the error flag.
    int abortCode;
    PromptState prompt;
    // Step types still queued after the first step.
    std::vector<ActionType> queued;
    std::string lastDetail;
};

TEST_F(CoreTest, EachStepTypeAndResult) {
    // Both processes carry a program path after the colon.
    const std::string procs = "ref=cad\nproc=120:/opt/cad/bin/cad\nproc=340:/opt/cad/bin/cad\n";
    const auto nothing = [](FakeProcessControl&) {};
    const std::vector<StepCase> cases = {
        {"suspend",
         "method=susp\n" + procs,
         nothing,
         ActionState::DONE,
         // the end of the program lets the application run again
         {std::string(key) + "disabled:susp\n", std::string(key) + "running\n"},
         0,
         PromptState::SUSPENDED,
         {},
         "Method: suspend"},
        {"suspend fails",
         "method=susp\n" + procs,
         [](FakeProcessControl& p) { p.suspendWorks = false; },
         ActionState::FAILED,
         {},
         ABORT_SUSPEND_FAILED,
         PromptState::ABORTED,
         {},
         "Failed to suspend. Error: 3"},
        {"resume",
         "method=resume\n" + procs,
         nothing,
         ActionState::DONE,
         {std::string(key) + "running\n"},
         0,
         PromptState::FINISHED,
         {ActionType::CLOSE},
         "Method: resume"},
        {"resume of some",
         "method=resume\n" + procs,
         [](FakeProcessControl& p) { p.resumable = 1; },
         ActionState::DONE,
         {std::string(key) + "running\n"},
         0,
         PromptState::PARTLY_RESUMED,
         {ActionType::CLOSE},
         "Method: resume"},
        {"resume of none",
         "method=resume\n" + procs,
         [](FakeProcessControl& p) { p.resumable = 0; },
         ActionState::FAILED,
         {},
         ABORT_RESUME_FAILED,
         PromptState::ABORTED,
         {},
         "Failed to resume. Error: 3"},
        {"terminate",
         "method=term\n" + procs,
         nothing,
         ActionState::DONE,
         {std::string(key) + "disabled:term\n"},
         0,
         PromptState::TERMINATED,
         {},
         "Method: terminate"},
        {"terminate fails",
         "method=term\n" + procs,
         [](FakeProcessControl& p) { p.terminateWorks = false; },
         ActionState::FAILED,
         {},
         ABORT_TERMINATE_FAILED,
         PromptState::ABORTED,
         {},
         "Failed to terminate. Error: 5"},
        {"restart",
         "method=restart\n" + procs,
         nothing,
         ActionState::DONE,
         {std::string(key) + "terminated\n"},
         0,
         PromptState::FINISHED,
         {ActionType::CLOSE},
         "Method: restart"},
        {"restart fails",
         "method=restart\n" + procs,
         [](FakeProcessControl& p) { p.restartWorks = false; },
         ActionState::FAILED,
         {},
         ABORT_RESTART_FAILED,
         PromptState::ABORTED,
         {},
         "Failed to restart. Error: 2"},
        {"standby",
         "method=standby\n" + procs + "standby-program=/sbin/zz\n",
         nothing,
         ActionState::DONE,
         {std::string(key) + "disabled:standby\n"},
         0,
         PromptState::STANDBY,
         {ActionType::CLOSE},
         "Method: standby"},
        {"standby fails",
         "method=standby\n" + procs + "standby-program=/sbin/zz\n",
         [](FakeProcessControl& p) { p.standbyWorks = false; },
         ActionState::FAILED,
         {},
         ABORT_STANDBY_FAILED,
         PromptState::ABORTED,
         {},
         "Failed to standby"},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        // The fake is scripted before load, so the first step already meets the failure.
        c.script(*processes_);
        load(c.request);
        DisableAction* step = runNext();
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->state, c.state);
        EXPECT_EQ(core_->takeAbortCode(), c.abortCode);
        EXPECT_EQ(core_->takeErrorFlag(), c.abortCode != 0);
        EXPECT_EQ(core_->event()->promptState, c.prompt);
        // Details are read before pendingTypes, and the queue is drained before finishedReplies
        // shuts the core down.
        const auto lines = details();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(pendingTypes(), c.queued);
        EXPECT_EQ(lines.back(), c.lastDetail);
        // Only successful steps publish a reply; every failing row expects none.
        EXPECT_EQ(finishedReplies(), c.replies);
    }
}

TEST_F(CoreTest, LoadPinsTheProcessesAsOfTheRequestsTime) {
    // Processes without paths. The request's time is set to 1700000000 so that load has a known
    // value to pass on.
    writeText(path_, "method=susp\nref=cad\nproc=120\nproc=340\n");
    const timespec written[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), written, 0), 0);
    core_ = std::make_unique<Disabler>(path_, *processes_, licenses_, licenses_, log_);
    ASSERT_TRUE(core_->load());
    // load hands the fake the pids joined by commas, together with the request's write time in
    // seconds.
    EXPECT_EQ(processes_->pinned, "120,340");
    EXPECT_EQ(processes_->requestWritten, 1700000000);
}

TEST_F(CoreTest, DescribesTheStepForTheDetailsList) {
    // With two processes and two features, the labels are plural and the values are joined by ',
    // '.
    load("method=term\nref=cad\nproc=120:/a\nproc=340:/b\nlicense=f1##rm1\nlicense=f2##rm2\n");
    core_->nextAction();
    // The details of a step start with an empty line.
    EXPECT_EQ(details(), (std::vector<std::string>{"", "Processes: 120, 340", "Features: f1, f2",
                                                   "Method: terminate"}));
    core_.reset();
    // With one process and one feature the labels are singular, and irq=5 gives the countdown text
    // instead of a method line.
    load("method=susp\nref=cad\nproc=120\nlicense=f1##rm1\nirq=5\n");
    core_->nextAction();
    EXPECT_EQ(details(), (std::vector<std::string>{"", "Process: 120", "Feature: f1",
                                                   "On interactive request..."}));
}

// The monitor would keep these processes as disabled and never ask again.
TEST_F(CoreTest, RejectedRequestTellsTheMonitorNothingWasDone) {
    // The negative pid makes load reject the whole request.
    writeText(path_, "method=term\nref=cad\nproc=120\nproc=-1\n");
    core_ = std::make_unique<Disabler>(path_, *processes_, licenses_, licenses_, log_);
    EXPECT_FALSE(core_->load());
    // Only the valid pid 120 is named, marked running:rejected.
    EXPECT_EQ(finishedReplies(), std::vector<std::string>{"cad;proc(120)=running:rejected\n"});
    EXPECT_TRUE(processes_->calls().empty());
    EXPECT_TRUE(processes_->pinned.empty()) << "a rejected request pins nothing";
    EXPECT_TRUE(std::filesystem::exists(path_)) << "a rejected request stays for the admin";
}

// Prompt state forced before choose, the button, whether choose reports the end, and what must
// follow.
struct ChooseCase {
    PromptState prompt;
    bool ok;
    bool ends;
    std::string reply; // the status written, if any, by the choice or by the end
    std::vector<ActionType> queued;
    // Expected value of the event's releaseCancelled after choose.
    bool releaseCancelled;
};

// The suspend step of a "susp" chain (next: resume, close) answered in each prompt state.
TEST_F(CoreTest, ChooseByPromptState) {
    using enum ActionType;
    // For example, SUSPENDED with ok queues RESUME alone, while cancel queues TERMINATE then
    // CLOSE. COUNTDOWN with ok ends with irq, and with cancel queues SUSPEND. ABORTED ends either
    // way and writes abort.
    const std::vector<ChooseCase> cases = {
        {PromptState::NONE, true, false, "", {}, false},
        {PromptState::NONE, false, false, "", {}, false},
        {PromptState::FINISHED, true, true, "", {}, false},
        {PromptState::FINISHED, false, false, "", {}, false},
        {PromptState::SUSPENDED, true, false, "running", {RESUME}, true}, // "running" at the end
        {PromptState::SUSPENDED, false, false, "running", {TERMINATE, CLOSE}, true},
        {PromptState::TERMINATED, true, false, "", {RESUME}, true},
        {PromptState::TERMINATED, false, true, "", {}, true},
        {PromptState::COUNTDOWN, true, true, "irq", {CLOSE}, false},
        {PromptState::COUNTDOWN, false, false, "", {SUSPEND}, false},
        {PromptState::PARTLY_RESUMED, true, false, "", {}, false},
        {PromptState::STANDBY, true, false, "", {}, false},
        {PromptState::ABORTED, true, true, "abort", {}, false},
        {PromptState::ABORTED, false, true, "abort", {}, false},
    };
    for (const ChooseCase& c : cases) {
        // The trace names the case by the enum's number and the button.
        SCOPED_TRACE(std::to_string(static_cast<int>(c.prompt)) + (c.ok ? " ok" : " cancel"));
        load("method=susp\nref=cad\nproc=120\n");
        DisableAction* step = core_->nextAction();
        // The state is set directly, without running the step, so choose meets every state with
        // the same suspend step.
        core_->event()->promptState = c.prompt;
        EXPECT_EQ(core_->choose(step, c.ok), c.ends);
        // Checked before finishedReplies, which shuts the core down.
        EXPECT_EQ(pendingTypes(), c.queued);
        EXPECT_EQ(core_->event()->releaseCancelled, c.releaseCancelled);
        const auto replies = finishedReplies();
        EXPECT_EQ(replies, c.reply.empty()
                               ? std::vector<std::string>{}
                               : std::vector<std::string>{"cad;proc(120)=" + c.reply + "\n"});
        // Ends each case, so the next load meets an empty folder and a fresh fake.
        startOver();
    }
}

TEST_F(CoreTest, CountdownAcceptedRunsTheStepForReal) {
    // irq=5 makes the first run a countdown that calls the fake for nothing.
    load("method=susp\nref=cad\nproc=120\nirq=5\n");
    DisableAction* step = runNext();
    EXPECT_EQ(core_->event()->promptState, PromptState::COUNTDOWN);
    EXPECT_TRUE(processes_->calls().empty()) << "the countdown step does nothing yet";
    // Cancel during the countdown does not end the chain; it queues the same step again, which
    // runNext then returns.
    EXPECT_FALSE(core_->choose(step, false));
    EXPECT_EQ(runNext(), step);
    EXPECT_EQ(processes_->calls(), std::vector<std::string>{"suspend 120"});
    EXPECT_EQ(core_->event()->promptState, PromptState::SUSPENDED);
}

TEST_F(CoreTest, TerminateOfASuspendedApplicationResumesItFirst) {
    // The cancel after suspend queues terminate, which first resumes the suspended process.
    load("method=susp\nref=cad\nproc=120:/opt/cad\nlicense=f##rm\n");
    DisableAction* suspend = runNext();
    EXPECT_FALSE(core_->choose(suspend, false));
    DisableAction* terminate = runNext();
    EXPECT_EQ(terminate->type, ActionType::TERMINATE);
    EXPECT_EQ(terminate->state, ActionState::DONE);
    EXPECT_EQ(processes_->calls(),
              (std::vector<std::string>{"suspend 120", "resume 120", "terminate 120 after 30"}))
        << "a request without a time-out gives the application 30 s to ask about unsaved work";
    EXPECT_EQ(pendingTypes(), std::vector<ActionType>{ActionType::CLOSE});
    // Two reply files: the suspend's, then one holding running and disabled:term in the order they
    // were written.
    EXPECT_EQ(finishedReplies(),
              (std::vector<std::string>{"cad;proc(120)=disabled:susp\n",
                                        "cad;proc(120)=running\ncad;proc(120)=disabled:term\n"}));
    EXPECT_EQ(licenses_.releases, 1) << "what the suspend released stays released";
}

// The application may ask the user about unsaved work before it closes: the wait is never
// shorter than 30 s, and a longer time-out of the request is kept.
TEST_F(CoreTest, TerminateGivesTheApplicationTimeToClose) {
    // Each row pairs an optional timeout line with the terminate call the fake must record.
    const struct {
        const char* timeoutLine;
        const char* call;
    } cases[] = {
        {"", "terminate 120 after 30"},
        {"timeout=0\n", "terminate 120 after 30"},
        {"timeout=30\n", "terminate 120 after 30"},
        {"timeout=45\n", "terminate 120 after 45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutLine);
        load(std::string("method=term\nref=cad\nproc=120:/opt/cad\n") + c.timeoutLine);
        runNext();
        EXPECT_EQ(processes_->calls(), std::vector<std::string>{c.call});
        EXPECT_EQ(core_->closingSecondsLeft(), std::nullopt) << "the wait is over";
        startOver();
    }
}

TEST_F(CoreTest, FailedResumeBeforeTerminateLeadsToQuit) {
    load("method=susp\nref=cad\nproc=120:/opt/cad\n");
    DisableAction* suspend = runNext();
    // Resume now works for no process, so the resume that terminate runs first fails.
    processes_->resumable = 0;
    core_->choose(suspend, false);
    DisableAction* terminate = runNext();
    EXPECT_EQ(terminate->state, ActionState::FAILED);
    EXPECT_EQ(core_->takeAbortCode(), ABORT_TERMINATE_RESUME_FAILED);
    EXPECT_EQ(core_->event()->promptState, PromptState::ABORTED);
    EXPECT_EQ(pendingTypes(), std::vector<ActionType>{ActionType::QUIT})
        << "the quit step takes the place of the queued close step";
    // No terminate call follows the failed resume.
    EXPECT_EQ(processes_->calls(), (std::vector<std::string>{"suspend 120", "resume 120"}));
}

TEST_F(CoreTest, MissingLicencesShowThePreviousStepAgain) {
    load("method=susp\nref=cad\nproc=120\nlicense=f##rm\n");
    DisableAction* suspend = runNext();
    // With licences unavailable, the resume that ok queues ends in NO_LICENSE.
    licenses_.available = false;
    core_->choose(suspend, true);
    DisableAction* resume = runNext();
    EXPECT_EQ(resume->state, ActionState::NO_LICENSE);
    EXPECT_EQ(core_->takeAbortCode(), ABORT_LICENSES_MISSING);
    EXPECT_EQ(details().back(), "Cannot enable because of missing license(s)\n");
    // The finished suspend step is handed out again, already done, and no process call is
    // repeated.
    DisableAction* again = core_->nextAction();
    EXPECT_EQ(again, suspend);
    EXPECT_TRUE(again->done);
    EXPECT_EQ(processes_->calls(), std::vector<std::string>{"suspend 120"});
}

TEST_F(CoreTest, StandbyWithoutItsProgramHandsNoLicenceToTheServer) {
    // ref=host with no proc lines, and the fake reports the standby program as not ready.
    load("method=standby\nref=host\nstandby-program=/sbin/zz\nlicense=f##rm\n");
    processes_->standbyReady = false;
    DisableAction* standby = runNext();
    EXPECT_EQ(standby->state, ActionState::FAILED);
    EXPECT_EQ(core_->takeAbortCode(), ABORT_STANDBY_FAILED);
    EXPECT_EQ(licenses_.releases, 0);
    // Only the readiness check runs, and it fails before any licence is released.
    EXPECT_EQ(processes_->calls(), std::vector<std::string>{"ready /sbin/zz"});
}

TEST_F(CoreTest, RestartLinesRunTheirCommandsElseTheProcessesOwn) {
    // In the first row the restart line's own command runs. In the second, restart=all alone
    // starts the process's program path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"restart=/opt/cad/bin/cad -r\nrestart=all\n", "restart /opt/cad/bin/cad -r"},
        {"restart=all\n", "program /opt/a"},
    };
    for (const auto& [lines, started] : cases) {
        SCOPED_TRACE(lines);
        load("method=term\n" + lines + "ref=cad\nproc=120:/opt/a\n");
        DisableAction* terminate = runNext();
        // The restart lines put a RESTART step right after terminate, and ok does not end the
        // chain.
        EXPECT_EQ(terminate->next->type, ActionType::RESTART);
        EXPECT_FALSE(core_->choose(terminate, true));
        DisableAction* restart = runNext();
        EXPECT_EQ(restart->state, ActionState::DONE);
        EXPECT_EQ(processes_->calls().back(), started);
        EXPECT_EQ(pendingTypes(), std::vector<ActionType>{ActionType::CLOSE});
        EXPECT_EQ(finishedReplies(), (std::vector<std::string>{"cad;proc(120)=disabled:term\n",
                                                               "cad;proc(120)=terminated\n"}));
        startOver();
    }
}

// A shutdown while a step runs must not leave the reply unfinished.
TEST_F(CoreTest, ShutdownStopsARunningStepAndFinishesTheReply) {
    // The fake's terminate blocks until the core's stop reaches it.
    processes_->terminateWaitsForStop = true;
    load("method=susp\nref=cad\nproc=120:/opt/cad\n");
    DisableAction* suspend = runNext();
    core_->choose(suspend, false);
    DisableAction* terminate = core_->nextAction();
    ASSERT_TRUE(core_->submit(terminate));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits up to 20 s until suspend, resume and terminate are all recorded, so the terminate is
    // surely running.
    while (processes_->calls().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(processes_->calls().size(), 3u);
    const auto started = std::chrono::steady_clock::now();
    // Destroying the core must stop the blocked terminate within 5 s.
    core_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The stopped terminate publishes no disabled:term, but the resume's running reply is still
    // written.
    EXPECT_EQ(replyFiles(folder_.path()), (std::vector<std::string>{"cad;proc(120)=disabled:susp\n",
                                                                    "cad;proc(120)=running\n"}));
}

TEST_F(CoreTest, NoStepIsTakenAfterTheShutdown) {
    load("method=susp\nref=cad\nproc=120\n");
    DisableAction* suspend = core_->nextAction();
    // After shutdown, submit refuses even a step taken before it, and no process is touched.
    EXPECT_TRUE(core_->shutdown());
    EXPECT_FALSE(core_->submit(suspend));
    EXPECT_TRUE(processes_->calls().empty());
}

// A suspend that ignores the stop until the test lets it go.
class StubbornSuspend : public FakeProcessControl {
public:
    // Set once suspend has begun, so the test knows the worker is inside it.
    std::atomic<bool> entered{false};
    // Set by the test to let the suspend go on.
    std::atomic<bool> released{false};

    bool suspendProcesses(const std::vector<ProcessEntry>& processes, const StepQueues& queues,
                          std::string& error) override {
        entered = true;
        // The 20 s bound ends the wait even if the test never releases it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!released && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return FakeProcessControl::suspendProcesses(processes, queues, error);
    }
};

// The program shuts the core down, the step outlasts the bound and ends later, and then the core
// is destroyed: the worker thread must still be joined.
TEST(CoreShutdown, WorkerThatOutlastsTheBoundIsJoinedAtDestruction) {
    // The threadsafe style runs the death test in a fresh run of the test binary, apart from
    // threads the parent may have.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit 3 means the setup failed, and 4 that shutdown reported success within 1 ms while the
    // suspend still ran. Only 0 means the core was destroyed normally.
    EXPECT_EXIT(
        {
            TempDir folder;
            const std::string path = folder / "disable-4711.request";
            writeText(path, "method=susp\nref=cad\nproc=120\n");
            StubbornSuspend processes;
            ScriptedLicenses licenses;
            DebugLog log;
            {
                Disabler core(path, processes, licenses, licenses, log);
                if (!core.load() || !core.submit(core.nextAction()))
                    std::_Exit(3);
                while (!processes.entered)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (core.shutdown(std::chrono::milliseconds(1)))
                    std::_Exit(4);
                processes.released = true;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!core.shutdown() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Another account that takes the reply names of this Disabler (its pid is public) must not keep
// the reply from the monitor.
TEST_F(CoreTest, RepliesArePublishedPastNamesOtherAccountsTook) {
    // World-writable with the sticky bit, so nobody can create files in the folder but not remove
    // the core's.
    ASSERT_EQ(::chmod(folder_.path().c_str(), 01777), 0);
    // Reply names are disable-4711-<pid>-<counter>.reply, and nobody takes counters 1 to 2000 with
    // empty files.
    const std::string stem = (folder_ / "disable-4711-") + std::to_string(::getpid()) + "-";
    ASSERT_EQ(runAsNobody([&] {
                  for (int counter = 1; counter <= 2000; ++counter)
                      writeText(stem + std::to_string(counter) + ".reply", "");
                  return 0;
              }),
              0);
    load("method=susp\nref=cad\nproc=120\n");
    DisableAction* suspend = runNext();
    core_->choose(suspend, true);
    runNext();
    auto replies = finishedReplies();
    // The empty files made by nobody are dropped, leaving only the core's replies.
    std::erase(replies, "");
    EXPECT_EQ(replies, (std::vector<std::string>{"cad;proc(120)=disabled:susp\n",
                                                 "cad;proc(120)=running\n"}))
        << "both published, in the order they were written";
}

} // namespace
