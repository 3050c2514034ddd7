/*
 * Drives FrozenDialog, the page model of the disable window, over a Disabler core that
 * CoreOnRequest loads from a request text, with a fake host, fake process control and licence
 * counters. Time exists only as a fake clock that tick() advances by one timer period. Steps run
 * on a worker, so tests wait with settle() until view().busy clears before reading a page. Host
 * records show what the user would see: every view put up, every message box text, and whether the
 * dialog ended with OK. Reply files are read only after the core is shut down.
 */
#include "disabler/FrozenDialog.h"

#include "Time/DateTime.h"
#include "support/CoreOnRequest.h"
#include "support/DisablerFakes.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace Quorix;
using namespace QuorixTest;

namespace {

const std::string terminateQuestion =
    "Are you sure you want to terminate?|Warning: This will close all windows of the\r\n"
    "application without saving data.";

class DialogTest : public CoreOnRequest {
protected:
    // A failed load stops the test here, before a dialog is built on a core that is not loaded.
    // The clock lambda captures this, so the dialog always reads clock_ as tick() changes it.
    void open(const std::string& request) {
        ASSERT_NO_FATAL_FAILURE(loadCore(request));
        dialog_ = std::make_unique<FrozenDialog>(*core_, host_, [this] { return clock_; });
        dialog_->start();
    }

    // One tick of the window's timer: 200 ms of the fake clock.
    void tick() {
        clockMilliseconds_ += FrozenDialog::tickMilliseconds;
        // 46862 s past midnight is 13:01:02. Integer division moves the second only every 5 ticks
        // of 200 ms: after the fifth tick clockMilliseconds_ is 1000 and clock_ is 46863.
        clock_ = 46862 + clockMilliseconds_ / 1000; // 13:01:02 UTC at the start
        dialog_->tick();
    }

    // A tick, then until the step it took has been executed and its page is up, ticks that
    // stand for no time: the worker's speed must not change what the fake clock shows.
    void tickUntilIdle() {
        tick();
        settle();
    }
    void settle() {
        // Calls the dialog's tick directly, without advancing the clock, until no step is busy. It
        // fails the test if the worker has not finished within 20 seconds.
        ASSERT_TRUE(within20Seconds([&] {
            if (!view().busy)
                return true;
            dialog_->tick();
            return false;
        }));
    }

    const DialogView& view() const { return dialog_->view(); }

    std::vector<std::string> replies() {
        // Shutting the core down first gives it the chance to finish its replies before the files
        // in the request folder are read.
        core_->shutdown();
        return replyFiles(folder_.path());
    }

    FakeDialogHost host_;
    std::int64_t clock_ = 46862;
    std::int64_t clockMilliseconds_ = 0;
    std::unique_ptr<FrozenDialog> dialog_;
};

// Suspend request used by most tests: reference "cad", process 120 with a path, and one licence
// line.
const std::string suspendRequest = "method=susp\nref=cad\nproc=120:/opt/cad\nlicense=f##rm\n";

TEST_F(DialogTest, OpensWithTheTemplatesTextsAndNoDetails) {
    open(suspendRequest);
    ASSERT_EQ(host_.views.size(), 1u);
    EXPECT_EQ(view().caption, "FROZEN - Quorix");
    EXPECT_EQ(view().okLabel, "Enable");
    EXPECT_EQ(view().picture, "Stop");
    EXPECT_FALSE(view().detailsShown);
    EXPECT_EQ(view().height, FrozenDialog::heightWithoutDetails);
    // Toggling switches the height between the two constants and flips the button text.
    dialog_->toggleDetails();
    EXPECT_EQ(view().detailsButton, "Details <<");
    EXPECT_EQ(view().height, FrozenDialog::heightWithDetails);
}

TEST_F(DialogTest, SuspendThenResume) {
    open(suspendRequest);
    tickUntilIdle();
    EXPECT_EQ(view().caption, "FROZEN - Application has been suspended");
    EXPECT_EQ(view().okLabel, "Resume");
    EXPECT_EQ(view().cancelLabel, "Terminate");
    EXPECT_EQ(view().reference, "cad");
    // The worker gives the licences back after it has put the page up.
    EXPECT_TRUE(within20Seconds([&] { return licenses_.releases == 1; })) << licenses_.releases;
    dialog_->pressOk();
    tickUntilIdle();
    // After the resume page is up, one more tick is needed before ended() reports true.
    tick();
    ASSERT_TRUE(dialog_->ended());
    EXPECT_TRUE(*host_.endedWithOk);
    // One reply file per step: the suspend writes "disabled:susp", the resume writes "running".
    EXPECT_EQ(replies(), (std::vector<std::string>{"cad;proc(120)=disabled:susp\n",
                                                   "cad;proc(120)=running\n"}));
    EXPECT_EQ(licenses_.checks, 1) << "the resume waits for the licence check";
    for (const DialogView& shown : host_.views)
        EXPECT_TRUE(shown.keepOnTop) << shown.caption << ": the way back must not be buried";
}

TEST_F(DialogTest, SuspendThenTerminateConfirmed) {
    open(suspendRequest);
    tickUntilIdle();
    // Cancel on the suspended page asks for confirmation at once; the box is recorded before any
    // tick.
    dialog_->pressCancel();
    EXPECT_EQ(host_.boxes, std::vector<std::string>{terminateQuestion});
    tickUntilIdle();
    EXPECT_EQ(view().caption, "FROZEN - Application has been terminated")
        << "the page follows what was done, not the chain's next step";
    EXPECT_FALSE(view().okVisible);
    tick();
    EXPECT_TRUE(dialog_->ended());
    // The terminate's reply holds a "running" line before the "disabled:term" line, so the process
    // is resumed before it is terminated.
    EXPECT_EQ(replies(),
              (std::vector<std::string>{"cad;proc(120)=disabled:susp\n",
                                        "cad;proc(120)=running\ncad;proc(120)=disabled:term\n"}));
}

TEST_F(DialogTest, TerminateQuestionAnsweredNoChangesNothing) {
    open(suspendRequest);
    tickUntilIdle();
    // Escape on the suspended page asks the same question as Cancel. A No answer leaves the page
    // unchanged for 5 ticks (1 s), and only the original suspend reached the processes.
    host_.answerYes = false;
    dialog_->pressEscape();
    EXPECT_EQ(host_.boxes, std::vector<std::string>{terminateQuestion});
    const DialogView before = view();
    for (int i = 0; i < 5; ++i)
        tick();
    EXPECT_EQ(view(), before);
    EXPECT_FALSE(dialog_->ended());
    EXPECT_EQ(processes_.calls(), std::vector<std::string>{"suspend 120"});
}

TEST_F(DialogTest, CountdownRunsOutAndDisables) {
    // irq=3 puts a 3-second countdown page before the suspend itself.
    open("method=susp\nref=cad\nproc=120\nirq=3\n");
    tickUntilIdle();
    EXPECT_EQ(view().caption, "FREEZE-ALERT - Application is about to be suspended");
    EXPECT_EQ(view().okLabel, "Don't Suspend");
    EXPECT_TRUE(view().keepOnTop);
    const int raisedAtPage = host_.broughtToFront;
    std::vector<std::string> texts{view().countdownText};
    int ticksAfterPage = 0;
    // Bounded at 40 ticks (8 s) so a countdown that never runs out ends the loop instead of
    // hanging.
    while (!view().busy && ticksAfterPage < 40) {
        tick();
        ++ticksAfterPage;
        if (texts.back() != view().countdownText)
            texts.push_back(view().countdownText);
    }
    // The step is queued again at the 15th tick (3 s) and taken at the next.
    EXPECT_EQ(ticksAfterPage, 16);
    EXPECT_EQ(texts, (std::vector<std::string>{"Will disable in 2 seconds...",
                                               "Will disable in 1 seconds...",
                                               "Will disable in 0 seconds...", "Please wait..."}));
    EXPECT_EQ(host_.broughtToFront, raisedAtPage) << "ticks never take the focus";
    settle();
    EXPECT_EQ(view().caption, "FROZEN - Application has been suspended");
    EXPECT_EQ(replies(), (std::vector<std::string>{"cad;proc(120)=disabled:susp\n",
                                                   "cad;proc(120)=running\n"}))
        << "the end of the program lets the application run again";
}

TEST_F(DialogTest, CountdownRefusedOrEscaped) {
    // A terminate countdown: Escape is ignored, and OK here refuses the disable. The reply is
    // "irq" and no process is touched.
    open("method=term\nref=cad\nproc=120:/opt/cad\nirq=3\n");
    tickUntilIdle();
    EXPECT_EQ(view().caption, "FREEZE-ALERT - Application is about to be terminated");
    dialog_->pressEscape();
    tick();
    EXPECT_FALSE(dialog_->ended()) << "Escape does not disable without the user's choice";
    dialog_->pressOk();
    EXPECT_TRUE(dialog_->ended());
    EXPECT_EQ(replies(), std::vector<std::string>{"cad;proc(120)=irq\n"});
    EXPECT_TRUE(processes_.calls().empty());
}

TEST_F(DialogTest, TerminateThenRestart) {
    // The restart= line makes the terminate page offer Restart and Quit with the Term picture.
    // Restart leads to a "terminated" reply.
    open("method=term\nrestart=/opt/cad/bin/cad\nref=cad\nproc=120:/opt/cad\n");
    tickUntilIdle();
    EXPECT_EQ(view().okLabel, "Restart");
    EXPECT_EQ(view().cancelLabel, "Quit");
    EXPECT_EQ(view().picture, "Term");
    dialog_->pressOk();
    tickUntilIdle();
    tick();
    EXPECT_TRUE(dialog_->ended());
    EXPECT_EQ(replies(), (std::vector<std::string>{"cad;proc(120)=disabled:term\n",
                                                   "cad;proc(120)=terminated\n"}));
}

TEST_F(DialogTest, Standby) {
    // Standby first asks process control whether the program is ready, then runs it with the
    // level. The reply has an empty process list.
    open("method=standby\nref=host\nstandby-program=/sbin/sleepy\nstandby-level=3\n");
    tickUntilIdle();
    tick();
    EXPECT_TRUE(dialog_->ended());
    EXPECT_EQ(processes_.calls(),
              (std::vector<std::string>{"ready /sbin/sleepy", "standby /sbin/sleepy 3"}));
    EXPECT_EQ(replies(), std::vector<std::string>{"host;proc()=disabled:standby\n"});
}

TEST_F(DialogTest, FailedStepShowsTheAbortPage) {
    // With suspend failing, the extra tick after idle brings up the abort page. The details open
    // on their own and the hidden Cancel is ignored.
    processes_.suspendWorks = false;
    open(suspendRequest);
    tickUntilIdle();
    tick();
    EXPECT_EQ(view().caption, "FREEZE-ERROR - Application has disappeared");
    EXPECT_EQ(view().okLabel, "Abort");
    EXPECT_FALSE(view().cancelVisible);
    EXPECT_TRUE(view().detailsShown);
    dialog_->pressCancel();
    EXPECT_FALSE(dialog_->ended()) << "a hidden button does nothing";
    dialog_->pressOk();
    EXPECT_TRUE(dialog_->ended());
    EXPECT_EQ(replies(), std::vector<std::string>{"cad;proc(120)=abort\n"});
}

// The page that says the application disappeared stays until the user has answered it; the quit
// page follows. The quit step is the dialog's own page: it never reaches the worker.
TEST_F(DialogTest, FailedResumeBeforeTerminateShowsItsPageThenQuit) {
    open(suspendRequest);
    tickUntilIdle();
    // No process can be resumed, so the resume that comes before a terminate fails.
    processes_.resumable = 0;
    dialog_->pressCancel();
    tickUntilIdle();
    for (int i = 0; i < 5; ++i)
        tick();
    EXPECT_EQ(view().caption, "FREEZE-ERROR - Application has disappeared");
    EXPECT_EQ(view().mainText,
              "This application was attempted terminated,\nbut it seems to have been killed or "
              "has died.");
    EXPECT_EQ(view().okLabel, "Abort");
    EXPECT_FALSE(view().cancelVisible);
    // The failure was logged while settling after the second tick, at 400 ms, so the clock still
    // read 13:01:02.
    EXPECT_EQ(view().details[1], "13:01:02 Failed to resume. Error: 3");
    dialog_->pressOk();
    tick();
    EXPECT_FALSE(dialog_->ended());
    // The quit page comes only after OK on the error page and one more tick; it needs a second OK
    // to end.
    EXPECT_EQ(view().caption, "Quorix");
    EXPECT_EQ(view().mainText, "Press 'Quit' to exit.");
    EXPECT_EQ(view().okLabel, "Quit");
    EXPECT_FALSE(view().cancelVisible);
    EXPECT_EQ(core_->takeAbortCode(), ABORT_NONE) << "no invalid-method error from the quit step";
    dialog_->pressOk();
    EXPECT_TRUE(dialog_->ended());
    EXPECT_EQ(processes_.calls(), (std::vector<std::string>{"suspend 120", "resume 120"}));
    // Neither the failed resume nor the quit step writes a reply; only the suspend's reply exists.
    EXPECT_EQ(replies(), std::vector<std::string>{"cad;proc(120)=disabled:susp\n"});
}

// Where no Cancel is offered, Escape and the close box end the dialog as its OK does, which
// touches no process.
enum class PageWithoutCancel { SUSPEND_FAILED, RESUME_BEFORE_TERMINATE_FAILED, QUIT };

// Runs the same Escape check on each of the three pages that hide Cancel.
class EscapeTest : public DialogTest, public testing::WithParamInterface<PageWithoutCancel> {};

TEST_P(EscapeTest, WithoutCancelEndsLikeTheOkOfTheErrorPage) {
    std::vector<std::string> calls{"suspend 120"};
    std::vector<std::string> expectedReplies{"cad;proc(120)=abort\n"};
    if (GetParam() == PageWithoutCancel::SUSPEND_FAILED) {
        processes_.suspendWorks = false;
        open(suspendRequest);
        tickUntilIdle();
    } else {
        open(suspendRequest);
        tickUntilIdle();
        processes_.resumable = 0;
        dialog_->pressCancel();
        tickUntilIdle();
        calls.push_back("resume 120");
        expectedReplies = {"cad;proc(120)=disabled:susp\n"};
    }
    tick();
    // The quit page is one OK and one tick beyond the error page.
    if (GetParam() == PageWithoutCancel::QUIT) {
        dialog_->pressOk();
        tick();
        ASSERT_EQ(view().caption, "Quorix");
    }
    ASSERT_FALSE(view().cancelVisible);
    ASSERT_FALSE(dialog_->ended());
    dialog_->pressEscape();
    EXPECT_TRUE(dialog_->ended());
    // value_or(false) makes a dialog that never reported its ending fail this check.
    EXPECT_TRUE(host_.endedWithOk.value_or(false));
    EXPECT_EQ(processes_.calls(), calls);
    EXPECT_EQ(replies(), expectedReplies);
}

INSTANTIATE_TEST_SUITE_P(Pages, EscapeTest,
                         testing::Values(PageWithoutCancel::SUSPEND_FAILED,
                                         PageWithoutCancel::RESUME_BEFORE_TERMINATE_FAILED,
                                         PageWithoutCancel::QUIT));

// A suspend that stopped nothing says why: a dead application, or one left running because
// another program holds the input or because it could not be stopped safely.
TEST_F(DialogTest, FailedSuspendPageGivesTheRealReason) {
    // Each refusal kind the fake suspend can give, with the caption and a piece of the main text
    // it must produce.
    const struct {
        SuspendRefusal refusal;
        const char* caption;
        const char* reason;
    } cases[] = {
        {SuspendRefusal::GONE, "FREEZE-ERROR - Application has disappeared", "killed or has died"},
        {SuspendRefusal::INPUT_HELD, "FREEZE-ERROR - Application could not be suspended",
         "another program holds the\nkeyboard or the mouse"},
        {SuspendRefusal::REFUSED, "FREEZE-ERROR - Application could not be suspended",
         "could not be stopped\nsafely"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        processes_.suspendWorks = false;
        processes_.refusal = c.refusal;
        // open() loads a fresh core for each case, and the shutdown at the end of the loop closes
        // the previous one.
        open(suspendRequest);
        tickUntilIdle();
        tick();
        EXPECT_EQ(view().caption, c.caption);
        EXPECT_NE(view().mainText.find(c.reason), std::string::npos) << view().mainText;
        EXPECT_EQ(view().okLabel, "Abort");
        EXPECT_TRUE(view().detailsShown);
        dialog_->pressOk();
        EXPECT_TRUE(dialog_->ended());
        core_->shutdown();
    }
}

// A terminate gives the application the time to ask about unsaved work, and the page says so
// and how long remains; every page names the application.
TEST_F(DialogTest, TerminateWaitSaysTheApplicationWasAskedToClose) {
    // The fake terminate blocks until the core shuts down, so the asked-to-close page stays up.
    // The shutdown at the end releases it.
    processes_.terminateWaitsForStop = true;
    open("method=term\nref=cad\nproc=120:/opt/cad\ntimeout=30\n");
    EXPECT_EQ(view().reference, "cad");
    tick();
    ASSERT_TRUE(within20Seconds([&] {
        tick();
        return view().caption == "FROZEN - Application is asked to close";
    }));
    EXPECT_EQ(view().reference, "cad");
    EXPECT_NE(view().mainText.find("asked to close"), std::string::npos) << view().mainText;
    EXPECT_FALSE(view().okVisible);
    EXPECT_FALSE(view().cancelVisible);
    // Either 29 or 30 is accepted, because ticks may or may not have passed a whole second when
    // the page appears.
    EXPECT_TRUE(std::regex_match(
        view().countdownText,
        std::regex("It is ended in (29|30) seconds unless it closes by itself\\.\\.\\.")))
        << view().countdownText;
    for (const DialogView& shown : host_.views)
        EXPECT_EQ(shown.reference, "cad") << shown.caption;
    core_->shutdown();
}

TEST_F(DialogTest, RefusedLicenceCheckKeepsTheSuspendPage) {
    open(suspendRequest);
    tickUntilIdle();
    dialog_->toggleDetails();
    // Two toggles leave the details hidden, so the detailsShown checked later comes from the
    // refused check, not from the user.
    dialog_->toggleDetails();
    licenses_.available = false;
    dialog_->pressOk();
    tickUntilIdle();
    // Two rounds of ticks: one for the licence check that is refused, one for the suspend page
    // that is shown again.
    tickUntilIdle();
    EXPECT_EQ(view().caption, "FROZEN - Application has been suspended");
    EXPECT_TRUE(view().detailsShown);
    ASSERT_GE(view().details.size(), 2u);
    EXPECT_EQ(view().details[1], "13:01:02 Cannot enable because of missing license(s)\n")
        << "newest first, below the empty line that opens the re-shown step";
    EXPECT_EQ(view().details[0], "");
    EXPECT_FALSE(dialog_->ended());
    EXPECT_EQ(replies(), (std::vector<std::string>{"cad;proc(120)=disabled:susp\n",
                                                   "cad;proc(120)=running\n"}))
        << "the end of the program lets the application run again";
}

// A resume as the very first step: a refused licence check offers Retry, and Retry succeeds once
// licences are available.
TEST_F(DialogTest, RefusedFirstStepOffersRetry) {
    licenses_.available = false;
    open("method=resume\nref=cad\nproc=120\nlicense=f##rm\n");
    tickUntilIdle();
    EXPECT_EQ(view().okLabel, "Retry");
    licenses_.available = true;
    dialog_->pressOk();
    tickUntilIdle();
    tick();
    EXPECT_TRUE(dialog_->ended());
    EXPECT_EQ(replies(), std::vector<std::string>{"cad;proc(120)=running\n"});

    licenses_.available = false;
    // A second request, for process 130, on which Cancel ends the dialog with an abort reply.
    open("method=resume\nref=cad\nproc=130\nlicense=f##rm\n");
    tickUntilIdle();
    dialog_->pressCancel();
    EXPECT_TRUE(dialog_->ended());
    EXPECT_THAT(replies(), testing::Contains("cad;proc(130)=abort\n"));
}

TEST_F(DialogTest, PartialResumeWarnsBeforeClosing) {
    // Two processes but only one resumable: a warning box comes up. duringBox checks that the
    // dialog has not ended while the box is open; it ends afterwards.
    processes_.resumable = 1;
    bool endedDuringBox = true;
    host_.duringBox = [&] { endedDuringBox = dialog_->ended(); };
    open("method=resume\nref=cad\nproc=120\nproc=130\n");
    tickUntilIdle();
    ASSERT_EQ(host_.boxes.size(), 1u);
    EXPECT_TRUE(host_.boxes[0].starts_with("Possible process inconsistency|Not all processes"));
    EXPECT_FALSE(endedDuringBox);
    EXPECT_TRUE(dialog_->ended());
}

TEST_F(DialogTest, BusyStepIgnoresButtonsAndBoxesHoldTheTicks) {
    processes_.terminateWaitsForStop = true;
    open(suspendRequest);
    tickUntilIdle();
    int ticksDuringBox = 0;
    // Tries to re-enter the model from inside the box. Neither the tick nor the OK may put up a
    // new view.
    host_.duringBox = [&] {
        const auto viewsBefore = host_.views.size();
        dialog_->tick();
        dialog_->pressOk();
        ticksDuringBox += host_.views.size() != viewsBefore;
    };
    dialog_->pressCancel();
    EXPECT_EQ(ticksDuringBox, 0) << "the model is not re-entered while its box is open";
    tick();
    EXPECT_TRUE(view().busy);
    EXPECT_EQ(view().countdownText, "Please wait...");
    // While the terminate step is busy, OK and Cancel do nothing: no second box and no ending.
    dialog_->pressOk();
    dialog_->pressCancel();
    EXPECT_EQ(host_.boxes.size(), 1u);
    EXPECT_FALSE(dialog_->ended());
    core_->shutdown(); // ends the terminate that waits for it
}

TEST_F(DialogTest, DetailsNewestFirstWithTimes) {
    processes_.suspendWorks = false;
    open(suspendRequest);
    tickUntilIdle();
    // Newest first with an empty line last. Every entry is at 13:01:02 because only one tick has
    // passed.
    EXPECT_EQ(view().details,
              (std::vector<std::string>{"13:01:02 Failed to suspend. Error: 3",
                                        "13:01:02 Method: suspend", "13:01:02 Feature: f",
                                        "13:01:02 Process: 120", ""}));
}

// Two presses between ticks (a double click) are one choice: the step runs once.
TEST_F(DialogTest, DoubleClickedResumeResumesOnce) {
    open(suspendRequest);
    tickUntilIdle();
    dialog_->pressOk();
    dialog_->pressOk();
    // Bounded at 10 rounds; two OK presses before any tick must yield exactly one resume call.
    for (int i = 0; i < 10 && !dialog_->ended(); ++i)
        tickUntilIdle();
    EXPECT_TRUE(dialog_->ended());
    EXPECT_EQ(processes_.calls(), (std::vector<std::string>{"suspend 120", "resume 120"}));
    EXPECT_EQ(replies(), (std::vector<std::string>{"cad;proc(120)=disabled:susp\n",
                                                   "cad;proc(120)=running\n"}));
}

// The abort page's only button must end a request whose resume found no process.
TEST_F(DialogTest, FailedResumeRequestCanBeClosed) {
    processes_.resumable = 0;
    open("method=resume\nref=cad\nproc=120\n");
    tickUntilIdle();
    tick();
    EXPECT_EQ(view().okLabel, "Abort");
    EXPECT_FALSE(view().cancelVisible);
    dialog_->pressOk();
    // Up to 5 rounds for the dialog to end after OK on the abort page.
    for (int i = 0; i < 5 && !dialog_->ended(); ++i)
        tickUntilIdle();
    EXPECT_TRUE(dialog_->ended()) << "no way out of the abort page";
}

// A countdown too long for milliseconds in an int still runs, and Escape still does nothing.
TEST_F(DialogTest, LongCountdownKeepsEscapeHarmless) {
    // 2147484 s is 2147484000 ms, just above the int maximum of 2147483647. The countdown still
    // runs and Escape touches no process.
    open("method=susp\nref=cad\nproc=120\nirq=2147484\n");
    tickUntilIdle();
    EXPECT_TRUE(view().keepOnTop);
    dialog_->pressEscape();
    tickUntilIdle();
    EXPECT_TRUE(processes_.calls().empty());
}

} // namespace
