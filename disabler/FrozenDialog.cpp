/*
 * Implements the dialog model as a state machine. On each tick it takes the core's detail lines,
 * error flag and abort code. It then either finishes a polled step or shows the closing wait. When
 * no step is in flight it takes the next one, then runs the countdown and publishes the view.
 * Pages come from a fixed, name-keyed table and are copied into view_ by apply. Button presses
 * pass the user's choice to Disabler::choose and end the dialog when it returns true. publish
 * hands the view to the host only when it differs from the last one shown.
 */
#include "disabler/FrozenDialog.h"

#include "Time/Clock.h"
#include "Time/DateTime.h"

#include <cstdio>
#include <map>
#include <optional>
#include <utility>

namespace Quorix {

// The texts of one page; an empty label hides its button, so abort pages offer only OK and the
// closing page offers no button.
struct FrozenDialog::Page {
    std::string title;
    std::string mainText;
    std::string okLabel; // empty: hidden
    std::string cancelLabel;
    std::string picture;
};

namespace {

// The shared opening of the idle pages; each page appends its own last line.
const std::string idleText = "This application has been idle for too long\n"
                             "according to settings defined by the systems\n"
                             "administrator. To avoid idle use of licenses\n";
const std::string disappeared = "FREEZE-ERROR - Application has disappeared";
const std::string notSuspended = "FREEZE-ERROR - Application could not be suspended";
const std::string attemptedSuspended = "This application was attempted suspended\naccording to "
                                       "settings defined by the systems\nadministrator. ";
const std::string busyText = "Please wait...";

// Holds the model's flag for the length of a handler, so that nothing re-enters it.
class Entered {
public:
    explicit Entered(bool& flag) : flag_(flag) { flag_ = true; }
    // Clears the flag rather than restoring it, so guards must not nest; every handler that makes
    // one returns early while inHandler_ is set.
    ~Entered() { flag_ = false; }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

private:
    bool& flag_;
};

} // namespace

const FrozenDialog::Page& FrozenDialog::page(const std::string& name) {
    // Built once on first use; at throws std::out_of_range for a name missing from the table.
    static const std::map<std::string, Page> pages = {
        {"suspend",
         {"FROZEN - Application has been suspended",
          idleText + "this application has now been suspended.", "Resume", "Terminate", "Stop"}},
        {"terminate_restart",
         {"FROZEN - Application has been terminated",
          idleText + "this application has now been terminated.", "Restart", "Quit", "Term"}},
        {"terminate",
         {"FROZEN - Application has been terminated",
          idleText + "this application has now been terminated.", "", "Quit", "Term"}},
        {"irq_suspend",
         {"FREEZE-ALERT - Application is about to be suspended",
          idleText + "this application will be suspended.", "Don't Suspend", "Suspend", "IrqStop"}},
        {"irq_terminate",
         {"FREEZE-ALERT - Application is about to be terminated",
          idleText + "this application will be terminated.", "Don't Terminate", "Terminate",
          "IrqTerm"}},
        {"irq_disable",
         {"FREEZE-ALERT - Application is about to be disabled",
          idleText + "this application will be disabled.", "Don't Disable", "Disable", "IrqTerm"}},
        {"abort_suspend",
         {disappeared,
          "This application was attempted suspended\naccording to settings defined by the "
          "systems\nadministrator. But the application seems to\nhave been killed or has died.",
          "Abort", "", "Abort"}},
        {"abort_resume",
         {disappeared,
          "This application was suspended and attempted\nresumed. But the application seems to "
          "have\nbeen killed.",
          "Abort", "", "Abort"}},
        {"abort_terminate",
         {disappeared,
          "This application was attempted terminated\naccording to settings defined by the "
          "systems\nadministrator. The application seems to have\nbeen killed or has died.",
          "Abort", "", "Abort"}},
        {"abort_termresume",
         {disappeared,
          "This application was attempted terminated,\nbut it seems to have been killed or has "
          "died.",
          "Abort", "", "Abort"}},
        {"abort_restart",
         {"FREEZE-ERROR - Unable to start application",
          "This application was attempted restarted, but\nthe restart failed.", "Abort", "",
          "Abort"}},
        {"quit", {"Quorix", "Press 'Quit' to exit.", "Quit", "", "Abort"}},
        {"abort_suspend_input",
         {notSuspended,
          attemptedSuspended + "But another program holds the\nkeyboard or the mouse, so it was "
                               "left\nrunning.",
          "Abort", "", "Abort"}},
        {"abort_suspend_refused",
         {notSuspended,
          attemptedSuspended + "But it could not be stopped\nsafely, so it was left running. "
                               "The\ndetails say why.",
          "Abort", "", "Abort"}},
        // While a terminate waits: the application may ask about unsaved work meanwhile.
        {"closing",
         {"FROZEN - Application is asked to close",
          idleText + "this application has been asked to close.\nAnswer its questions about "
                     "unsaved work.",
          "", "", "Term"}},
        // A first step refused for missing licences has no earlier page to go back to.
        {"retry_license",
         {"FROZEN - Licenses are not available",
          "The licenses of this application cannot be\nobtained again at the moment. Press "
          "'Retry'\nto try again or 'Cancel' to give up.",
          "Retry", "Cancel", "Stop"}},
    };
    return pages.at(name);
}

// A null clock falls back to Clock::nowSeconds.
FrozenDialog::FrozenDialog(Disabler& core, DialogHost& host, std::function<std::int64_t()> clock)
    : core_(core), host_(host), clock_(clock ? std::move(clock) : Clock::nowSeconds) {}

void FrozenDialog::start() {
    // The event's reference is shown from the first view, before any step is taken, when the core
    // has loaded an event.
    if (const DisableEvent* event = core_.event())
        view_.reference = event->reference;
    publish();
}

// Clears the countdown text, so callers that show a countdown set it after apply. abortPageShown_
// follows the "abort_" prefix, which takeNextStep uses to hold back a quit step.
void FrozenDialog::apply(const std::string& pageName) {
    const Page& shownPage = page(pageName);
    view_.caption = shownPage.title;
    view_.mainText = shownPage.mainText;
    view_.okLabel = shownPage.okLabel;
    view_.okVisible = !shownPage.okLabel.empty();
    view_.cancelLabel = shownPage.cancelLabel;
    view_.cancelVisible = !shownPage.cancelLabel.empty();
    view_.picture = shownPage.picture;
    view_.countdownText.clear();
    abortPageShown_ = pageName.starts_with("abort_");
    host_.bringToFront();
}

void FrozenDialog::tick() {
    if (ended_ || inHandler_)
        return;
    Entered entered(inHandler_);
    // The state is read before the queues are drained. A step that ends between this load and the
    // drain is finished only on the next tick, so a step is never finished before its queued lines
    // have been taken.
    const bool stepEnded = inFlight_ && current_ && current_->state.load() != ActionState::PENDING;
    // The worker queues a step's lines and codes before it publishes the step's state.
    takeDetails();
    openDetailsOnError();
    // A code not found in the abort table leaves the page as it is.
    applyAbortPage(core_.takeAbortCode());
    if (stepEnded)
        finishStep();
    else if (inFlight_)
        showClosing();
    // A held quit step blocks further steps until the user answers the error page.
    if (!inFlight_ && !ended_ && !heldQuit_)
        takeNextStep();
    if (!ended_)
        countDown();
    publish();
}

void FrozenDialog::takeDetails() {
    const std::string time = timeOfDay();
    // Lines arrive oldest first and each is put at the front, so the newest shows on top. All
    // lines of one drain share one time stamp, and an empty line stays blank without a stamp.
    while (auto line = core_.takeDetailLine())
        view_.details.insert(view_.details.begin(), line->empty() ? "" : time + " " + *line);
}

void FrozenDialog::openDetailsOnError() {
    // Only opens the list; a later error never closes a list the user already opened.
    if (core_.takeErrorFlag() && !view_.detailsShown)
        toggleDetails();
}

void FrozenDialog::applyAbortPage(int abortCode) {
    static const std::map<int, std::string> pages = {
        {ABORT_SUSPEND_FAILED, "abort_suspend"},
        {ABORT_RESUME_FAILED, "abort_resume"},
        {ABORT_TERMINATE_FAILED, "abort_terminate"},
        {ABORT_TERMINATE_RESUME_FAILED, "abort_termresume"},
        {ABORT_RESTART_FAILED, "abort_restart"},
        {ABORT_SUSPEND_INPUT_HELD, "abort_suspend_input"},
        {ABORT_SUSPEND_REFUSED, "abort_suspend_refused"},
    };
    const auto found = pages.find(abortCode);
    if (found != pages.end())
        apply(found->second);
}

void FrozenDialog::takeNextStep() {
    // A null step leaves the view as it is until a later tick.
    DisableAction* step = core_.nextAction();
    if (!step)
        return;
    // The quit page follows an error page once the user has read it.
    if (step->type == ActionType::QUIT && abortPageShown_) {
        heldQuit_ = step;
        return;
    }
    current_ = step;
    answered_ = false;
    // A step with no event, or with irqSeconds below 1, turns off any running countdown.
    if (!step->event || step->event->irqSeconds < 1)
        countdown_ = -1;
    switch (step->type) {
    case ActionType::CLOSE:
    case ActionType::TERMINATE_END:
        // CLOSE and TERMINATE_END are never submitted; they only end the dialog with OK.
        end(true);
        return;
    case ActionType::QUIT:
        apply("quit");
        return;
    default:
        if (!core_.submit(step))
            return; // the page stays; the user may close it
        inFlight_ = true;
        view_.busy = true;
        view_.countdownText = busyText;
    }
}

void FrozenDialog::showClosing() {
    // Nothing changes until the core reports a closing wait. The page is recognised by its caption
    // and applied only once, so later ticks update the seconds without bringing the window to the
    // front again.
    const std::optional<int> left = core_.closingSecondsLeft();
    if (!left)
        return;
    if (view_.caption != page("closing").title)
        apply("closing");
    char text[96];
    std::snprintf(text, sizeof text, "It is ended in %i seconds unless it closes by itself...",
                  *left);
    view_.countdownText = text;
}

void FrozenDialog::finishStep() {
    inFlight_ = false;
    view_.busy = false;
    // Clears only the busy text or the closing countdown that belonged to the step just ended.
    if (view_.countdownText == busyText || view_.caption == page("closing").title)
        view_.countdownText.clear();
    const DisableAction& step = *current_;
    // A later step that lacks licences keeps its current page; only a step with no previous step
    // gets the retry page.
    if (step.state == ActionState::NO_LICENSE && !step.previous) {
        apply("retry_license");
        return;
    }
    if (step.state != ActionState::DONE)
        return;
    const DisableEvent& event = *step.event;
    view_.reference = event.reference;
    if (event.promptState == PromptState::COUNTDOWN) {
        apply(step.type == ActionType::SUSPEND     ? "irq_suspend"
              : step.type == ActionType::TERMINATE ? "irq_terminate"
                                                   : "irq_disable");
        // For example, an irqSeconds of 10 gives 10000. countDown lowers this by 200 in this same
        // tick and in each later one, reaching 0 on the 50th tick and cancelling on the 51st.
        countdown_ = event.irqSeconds * 1000;
        return;
    }
    if (event.promptState == PromptState::PARTLY_RESUMED) {
        // The finished step's view is published before the message box, which blocks ticks while
        // it is up.
        publish();
        host_.tell("Possible process inconsistency",
                   "Not all processes could be resumed. The remaining\r\nset of processes may "
                   "not work properly together.\r\nConsider closing them down.");
    }
    applyPageAfter(step);
}

// By the step that comes next; a terminated application shows the terminated page whatever
// step the chain holds next (a terminate chosen on the suspended page is followed by the
// resume of the original chain).
void FrozenDialog::applyPageAfter(const DisableAction& step) {
    // A last step counts as followed by CLOSE, which falls to the default case and shows no new
    // page.
    const ActionType next = step.next ? step.next->type : ActionType::CLOSE;
    if (step.event->promptState == PromptState::TERMINATED) {
        apply(next == ActionType::RESTART ? "terminate_restart" : "terminate");
        return;
    }
    switch (next) {
    case ActionType::SUSPEND:
    case ActionType::RESUME:
        apply("suspend");
        break;
    case ActionType::TERMINATE:
    case ActionType::RESTART:
        apply("terminate_restart");
        break;
    case ActionType::TERMINATE_END:
        apply("terminate");
        break;
    case ActionType::QUIT:
        apply("quit");
        break;
    default:
        break;
    }
}

void FrozenDialog::countDown() {
    if (countdown_ < 0)
        return;
    if (countdown_ > 0)
        countdown_ -= tickMilliseconds;
    else
        cancel();
    if (ended_)
        return;
    char text[64];
    // The seconds are truncated: 9800 shows as 9.
    std::snprintf(text, sizeof text, "Will disable in %i seconds...", countdown_ / 1000);
    view_.countdownText = text;
}

void FrozenDialog::pressOk() {
    // Presses are ignored while a step runs, once this step is answered, and when OK is hidden.
    if (ended_ || inHandler_ || inFlight_ || answered_ || !current_ || !view_.okVisible)
        return;
    Entered entered(inHandler_);
    if (heldQuit_) {
        // The OK of an error page makes the held quit step current and shows the quit page; the
        // core is not asked.
        current_ = std::exchange(heldQuit_, nullptr);
        apply("quit");
        publish();
        return;
    }
    if (core_.choose(current_, true))
        end(true);
    // Set even when choose did not end the dialog, so further presses wait until takeNextStep
    // brings the next step.
    answered_ = true;
    if (!ended_)
        openDetailsOnError();
    publish();
}

void FrozenDialog::pressCancel() {
    if (ended_ || inHandler_ || inFlight_ || answered_ || !current_ || !view_.cancelVisible)
        return;
    Entered entered(inHandler_);
    cancel();
    publish();
}

// A countdown runs out by itself; a stray Escape must not disable without the user's choice.
// Where no Cancel is offered, Escape ends the dialog as the OK of an error or quit page does,
// which touches no process.
void FrozenDialog::pressEscape() {
    if (countdown_ >= 0)
        return;
    if (view_.cancelVisible) {
        pressCancel();
        return;
    }
    // While a held quit waits, Escape ends the dialog directly instead of first showing the quit
    // page.
    if (heldQuit_ && !ended_ && !inHandler_) {
        end(true);
        return;
    }
    if (abortPageShown_ || (current_ && current_->type == ActionType::QUIT))
        pressOk();
}

void FrozenDialog::cancel() {
    // current_ is set here: pressCancel checks it, and countdown_ is set only in finishStep, which
    // uses current_.
    const DisableEvent* event = current_->event;
    // Cancelling on the suspended page terminates the application, so it needs a yes; a no returns
    // before the core is told or answered_ is set.
    if (event && event->promptState == PromptState::SUSPENDED &&
        !host_.askYesNo("Are you sure you want to terminate?",
                        "Warning: This will close all windows of the\r\napplication without "
                        "saving data."))
        return;
    if (core_.choose(current_, false))
        end(false);
    answered_ = true;
    if (!ended_)
        openDetailsOnError();
}

void FrozenDialog::toggleDetails() {
    if (ended_)
        return;
    view_.detailsShown = !view_.detailsShown;
    view_.detailsButton = view_.detailsShown ? "Details <<" : "Details >>";
    view_.height = view_.detailsShown ? heightWithDetails : heightWithoutDetails;
    // Inside a handler, the handler publishes once at its end instead.
    if (!inHandler_)
        publish();
}

void FrozenDialog::end(bool ok) {
    // Stopping the countdown keeps countDown from cancelling after the end; publish does nothing
    // from here on.
    ended_ = true;
    countdown_ = -1;
    host_.end(ok);
}

void FrozenDialog::publish() {
    if (ended_)
        return;
    // The first view is always sent; after that, only views that differ from the last one sent.
    if (anyShown_ && view_ == shown_)
        return;
    shown_ = view_;
    anyShown_ = true;
    host_.show(view_);
}

std::string FrozenDialog::timeOfDay() const {
    try {
        // A clock value that DateTime cannot convert shows as dashes instead of ending the tick.
        const DateTime::Fields local = DateTime(clock_()).toLocal();
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.hour, local.minute, local.second);
        return text;
    } catch (const std::exception&) {
        return "--:--:--";
    }
}

} // namespace Quorix
