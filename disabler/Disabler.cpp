/*
 * Carries out one disable request read from a parameter file. load checks the file's owner, parses
 * it and links its steps into a chain, and only the first step is queued as pending. The dialog
 * takes steps with nextAction, hands them to a worker thread with submit, and uses choose to turn
 * the user's answer into the next pending steps. The worker runs work, which checks licences,
 * performs the suspend, resume, terminate, restart or standby, and may then release licences. Each
 * step's atomic state and the event's prompt state carry results back, and shutdown stops the
 * worker and resumes an application that is still suspended.
 */
#include "disabler/Disabler.h"

#include "File/FileOps.h"
#include "File/FileUtils.h"
#include "System/InventoryOps.h"
#include "System/ThisProcess.h"
#include "disabler/RequestParser.h"

#include <algorithm>
#include <exception>

namespace Quorix {

namespace {

// A request is a few hundred bytes; the file lies in a folder every account can write.
constexpr std::size_t maximumRequestFile = 1024 * 1024;

// A request's time-out is 2 seconds unless it says otherwise: far too short for a user to
// answer an application's question about unsaved work.
constexpr int minimumCloseWaitSeconds = 30;

// Resume and restart give the application back, so work checks licences before these two only.
bool isEnabling(ActionType type) {
    return type == ActionType::RESUME || type == ActionType::RESTART;
}

// Terminate end, quit and close fall to the default, and describe turns that ERROR line into an
// abort.
std::string methodLine(ActionType type) {
    switch (type) {
    case ActionType::SUSPEND:
        return "Method: suspend";
    case ActionType::RESUME:
        return "Method: resume";
    case ActionType::TERMINATE:
        return "Method: terminate";
    case ActionType::RESTART:
        return "Method: restart";
    case ActionType::STANDBY:
        return "Method: standby";
    default:
        return "Method: ERROR";
    }
}

// Example: processes 12 and 34 give "12, 34".
std::string joinedPids(const DisableEvent& event) {
    std::string text;
    for (std::size_t i = 0; i < event.processes.size(); ++i)
        text += (i ? ", " : "") + std::to_string(event.processes[i].pid);
    return text;
}

} // namespace

Disabler::Disabler(std::string parameterPath, ProcessControl& processes, LicenseCheck& check,
                   LicenseRelease& release, DebugLog& log)
    : parameterPath_(std::move(parameterPath)), processes_(processes), check_(check),
      release_(release), log_(log), replyFile_(parameterPath_, log, ThisProcess::processId()) {}

Disabler::~Disabler() {
    shutdown();
    // Also a step that ignored the stop: the objects it works on must outlive it.
    if (worker_.joinable())
        worker_.join();
}

// Strips one pair of matching outer quotes: 'a b' gives a b, while "a b' or a lone quote is
// returned as given.
std::string Disabler::parameterPathOf(const std::string& argument) {
    if (argument.size() >= 2 && (argument.front() == '"' || argument.front() == '\'') &&
        argument.back() == argument.front())
        return argument.substr(1, argument.size() - 2);
    return argument;
}

bool Disabler::load() {
    std::string text;
    FileOps::FileOwnership ownership;
    // Reads at most maximumRequestFile bytes without following a link, and also returns the owner
    // and modification time used below.
    if (!FileOps::readWithoutFollowing(parameterPath_, text, ownership, maximumRequestFile))
        return false;
    // Only the monitor (root) or the account itself may tell the account's Disabler what to do.
    if (ownership.ownerId != 0 && ownership.ownerId != InventoryOps::getUserId())
        return false;
    // settings_ and event_ are kept even for a rejected request, because logLoad and
    // answerRejected read them.
    ParsedRequest request = parseRequest(text);
    settings_ = request.settings;
    settings_.parameterDirectory = FileUtils::directoryPart(parameterPath_);
    event_ = std::move(request.event);
    logLoad(request);
    if (!request.accepted()) {
        answerRejected();
        return false;
    }
    log_.write(1, "Event validated.");
    // Only an accepted request reaches this point, where its processes are pinned with the file's
    // modification time and its chain is built.
    processes_.pin(event_->processes, ownership.modified);
    buildChain(request.chain);
    replyFile_.consumeRequest();
    return true;
}

void Disabler::logLoad(const ParsedRequest& request) {
    // The log opens only here, so every line below is dropped unless the request asked for a debug
    // level above zero.
    if (settings_.debugLevel > 0)
        log_.open(settings_.debugLevel, settings_.debugDirectory, settings_.debugName);
    const std::string& pids = settings_.debugPids;
    // Example: debugPids "12 34" gives "Pids: 12 34", while "12" alone gives "Pid: 12".
    log_.write(1,
               std::string("Pid") + (pids.find(' ') != std::string::npos ? "s" : "") + ": " + pids);
    // This verdict logs only its reason, without the configuration lines or the invalid marker.
    if (request.verdict == ParsedRequest::RESTART_BEFORE_METHOD) {
        log_.write(1, request.reason);
        return;
    }
    log_.write(2, "Real config lines:\n" + request.lines);
    log_.write(1, "Configuration loaded.");
    if (!request.accepted()) {
        log_.write(1, "Event invalid.");
        log_.write(1, request.reason);
    }
}

// Nothing was done to the processes, and the monitor would otherwise keep them as disabled and
// never ask again.
void Disabler::answerRejected() {
    // A request without a reference or without a process gets no reply at all.
    if (event_->reference.empty() || event_->processes.empty())
        return;
    reply("running:rejected");
    replyFile_.finish();
}

void Disabler::refuse(const std::string& why) {
    log_.write(1, "Request not carried out: " + why);
    reply("running:rejected");
    replyFile_.finish();
}

DisableAction* Disabler::newStep(ActionType type, DisableEvent* event) {
    // steps_ owns every step for the Disabler's whole life. The lock is needed because both choose
    // and the worker's terminate create steps.
    std::lock_guard guard(stepsLock_);
    steps_.push_back(std::make_unique<DisableAction>(type, event));
    return steps_.back().get();
}

void Disabler::buildChain(const std::vector<ActionType>& chain) {
    DisableAction* previous = nullptr;
    for (const ActionType type : chain) {
        // Close and terminate end carry no request, and nextAction, choose and work test for that
        // through the null event.
        const bool withRequest = type != ActionType::CLOSE && type != ActionType::TERMINATE_END;
        DisableAction* step = newStep(type, withRequest ? event_.get() : nullptr);
        // Only the chain's first step is queued here; resume, restart, standby and choose queue
        // later steps by following next.
        if (previous) {
            previous->next = step;
            step->previous = previous;
        } else {
            queues_.pushPending(step);
        }
        previous = step;
    }
}

// Example: for the chain A <-> B, insertAfter(A, C) gives A <-> C <-> B, and when A is last, C
// becomes last.
void Disabler::insertAfter(DisableAction* current, DisableAction* step) {
    step->next = current->next;
    step->previous = current;
    if (current->next)
        current->next->previous = step;
    current->next = step;
}

DisableAction* Disabler::nextAction() {
    DisableAction* step = queues_.takePending();
    if (!step)
        return nullptr;
    // The empty detail separates this step's lines from those of the step before.
    queues_.pushDetail("");
    // A step marked done is shown again without a new description, since disable will not act on
    // it again.
    if (step->event && !step->done)
        describe(*step);
    return step;
}

void Disabler::describe(const DisableAction& step) {
    const DisableEvent& event = *step.event;
    queues_.pushDetail((event.processes.size() > 1 ? "Processes: " : "Process: ") +
                       joinedPids(event));
    if (event.licenses.size() == 1) {
        queues_.pushDetail("Feature: " + event.licenses.front().feature);
    } else if (event.licenses.size() > 1) {
        std::string features;
        for (const LicenseEntry& license : event.licenses)
            features += (features.empty() ? "" : ", ") + license.feature;
        queues_.pushDetail("Features: " + features);
    }
    // During an interactive countdown the method line is held back until choose clears irqSeconds
    // and queues the step again.
    if (event.irqSeconds >= 1) {
        queues_.pushDetail("On interactive request...");
        return;
    }
    const std::string method = methodLine(step.type);
    queues_.pushDetail(method);
    if (method == "Method: ERROR")
        queues_.fail(ABORT_INVALID_METHOD);
}

bool Disabler::submit(DisableAction* step) {
    {
        std::lock_guard guard(workerLock_);
        if (shutDown_)
            return false;
        if (!workerRunning_) {
            try {
                worker_ = std::thread([this] { runWorker(); });
            } catch (const std::system_error& error) {
                log_.write(1, std::string("Cannot start the worker: ") + error.what());
                return false;
            }
            workerRunning_ = true;
        }
    }
    // PENDING is set before the step is queued, so the dialog never reads the state left by an
    // earlier run of a step queued again.
    step->state = ActionState::PENDING;
    queues_.pushWork(step);
    return true;
}

bool Disabler::choose(DisableAction* step, bool ok) {
    // Quit and steps without a request return true at once. Other paths return true only after an
    // abort reply, a countdown interrupt, Cancel on the terminated page or OK on the finished
    // page.
    if (step->type == ActionType::QUIT || !step->event)
        return true;
    DisableEvent& event = *step->event;
    // A first step refused for missing licences: try again, or give up.
    if (step->state == ActionState::NO_LICENSE && !step->previous) {
        if (!ok) {
            reply("abort");
            return true;
        }
        // OK queues the same step again, and submit resets its state to PENDING for the new try.
        queues_.pushPending(step);
        return false;
    }
    switch (event.promptState) {
    case PromptState::ABORTED:
        reply("abort");
        return true;
    // OK interrupts the countdown: the monitor is told irq and a close step follows. Cancel drops
    // the countdown, so the step queued again runs its method, because disable and describe no
    // longer skip it.
    case PromptState::COUNTDOWN:
        if (ok) {
            reply("irq");
            DisableAction* close = newStep(ActionType::CLOSE, nullptr);
            insertAfter(step, close);
            queues_.pushPending(close);
            return true;
        }
        event.irqSeconds = 0;
        event.promptState = PromptState::NONE;
        queues_.pushPending(step);
        return false;
    case PromptState::SUSPENDED:
        // Cancels a licence release the worker may still be running for this page; work clears the
        // flag again at its next step.
        event.releaseCancelled = true;
        if (ok) {
            if (step->next)
                queues_.pushPending(step->next);
            return false;
        } else {
            // Cancel inserts a terminate step after this one and also queues a close step, which
            // is not linked into the chain.
            DisableAction* terminate = newStep(ActionType::TERMINATE, &event);
            insertAfter(step, terminate);
            queues_.pushPending(terminate);
            queues_.pushPending(newStep(ActionType::CLOSE, nullptr));
            return false;
        }
    case PromptState::TERMINATED:
        // Cancel on the terminated page ends here, and OK goes on to the chain's next step if
        // there is one.
        event.releaseCancelled = true;
        if (!ok)
            return true;
        if (step->next)
            queues_.pushPending(step->next);
        return false;
    case PromptState::FINISHED:
        return ok;
    default:
        return false;
    }
}

void Disabler::runWorker() {
    // waitForWork returns null once the queues are stopped. A step that throws is marked FAILED,
    // so its state still leaves PENDING.
    while (DisableAction* step = queues_.waitForWork()) {
        try {
            work(*step);
        } catch (const std::exception& error) {
            log_.write(1, std::string("Step failed: ") + error.what());
            step->state = ActionState::FAILED;
        }
    }
    // workerRunning_ is cleared under the lock that shutdown waits with, so its wait_for cannot
    // miss the notification.
    std::lock_guard guard(workerLock_);
    workerRunning_ = false;
    workerEnded_.notify_all();
}

void Disabler::work(DisableAction& step) {
    if (!step.event) {
        queues_.pushDetail("Invalid disable method");
        queues_.fail(ABORT_INVALID_METHOD);
        step.state = ActionState::FAILED;
        return;
    }
    DisableEvent& event = *step.event;
    // Each step starts with the cancel flag cleared, so a cancel from an earlier page does not cut
    // this step's release short.
    event.releaseCancelled = false;
    if (isEnabling(step.type) && !check_.haveLicense(event, queues_)) {
        queues_.pushDetail("Cannot enable because of missing license(s)\n");
        queues_.fail(ABORT_LICENSES_MISSING);
        // With licences missing, the previous step is marked done and queued again, so its page
        // shows again without its action being repeated. A first step has no previous step, and
        // choose offers a retry instead.
        if (step.previous) {
            step.previous->done = true;
            queues_.pushPending(step.previous);
        }
        step.state = ActionState::NO_LICENSE;
        return;
    }
    if (!disable(step)) {
        step.state = ActionState::FAILED;
        return;
    }
    // A countdown page shows before any action, because disable returned true without acting.
    if (event.irqSeconds > 0) {
        event.promptState = PromptState::COUNTDOWN;
        step.state = ActionState::DONE;
        return;
    }
    // Decided before the state is published: from then on the dialog may answer the page.
    const bool release = (event.promptState == PromptState::SUSPENDED ||
                          event.promptState == PromptState::TERMINATED) &&
                         event.removedLicenses() < static_cast<int>(event.licenses.size());
    step.state = ActionState::DONE;
    // The release runs after DONE is published, so the dialog may already be answering and can
    // stop it through releaseCancelled. A failed release only adds an abort code, and the step
    // stays DONE.
    if (release && !release_.removeLicense(event, ReleaseMode::CLIENT, settings_, queues_)) {
        queues_.pushDetail("Failed to remove license(s)\n");
        queues_.fail(ABORT_RELEASE_FAILED);
    }
}

bool Disabler::disable(DisableAction& step) {
    log_.write(3, "Entering disable()");
    DisableEvent& event = *step.event;
    // A step marked done, or one still waiting for its countdown, counts as a success without
    // acting.
    if (step.done || event.irqSeconds > 0)
        return true;
    switch (step.type) {
    case ActionType::SUSPEND:
        return suspend(event);
    case ActionType::RESUME:
        return resume(step);
    case ActionType::TERMINATE:
        return terminate(event);
    case ActionType::RESTART:
        return restart(step);
    case ActionType::STANDBY:
        return standby(step);
    default:
        failStep(event, "Invalid disable method", ABORT_INVALID_METHOD);
        return false;
    }
}

void Disabler::failStep(DisableEvent& event, const std::string& error, int abortCode) {
    queues_.pushDetail(error);
    event.promptState = PromptState::ABORTED;
    queues_.fail(abortCode);
}

bool Disabler::suspend(DisableEvent& event) {
    // If the application is already suspended, nothing is done and no second reply is written.
    if (event.promptState == PromptState::SUSPENDED)
        return true;
    std::string error;
    if (!processes_.suspendProcesses(event.processes, queues_, error)) {
        const SuspendRefusal refusal = processes_.suspendRefusal();
        // The refusal picks the code: a process that is gone, input that is held, or any other
        // refusal.
        failStep(event, error,
                 refusal == SuspendRefusal::GONE         ? ABORT_SUSPEND_FAILED
                 : refusal == SuspendRefusal::INPUT_HELD ? ABORT_SUSPEND_INPUT_HELD
                                                         : ABORT_SUSPEND_REFUSED);
        return false;
    }
    event.promptState = PromptState::SUSPENDED;
    reply("disabled:susp");
    replyFile_.finish();
    return true;
}

bool Disabler::resume(DisableAction& step) {
    DisableEvent& event = *step.event;
    std::string error;
    const int resumed = processes_.resumeProcesses(event.processes, error);
    if (resumed < 1) {
        queues_.pushDetail(error);
        queues_.fail(ABORT_RESUME_FAILED);
        // From the suspended page the abort page closes through the chain's close step; a
        // request that only resumes has no such page and must end as aborted.
        if (event.promptState != PromptState::SUSPENDED)
            event.promptState = PromptState::ABORTED;
        return false;
    }
    // Example: 3 processes with 2 resumed give PARTLY_RESUMED, and all 3 resumed give FINISHED.
    event.promptState = resumed < static_cast<int>(event.processes.size())
                            ? PromptState::PARTLY_RESUMED
                            : PromptState::FINISHED;
    reply("running");
    if (step.next)
        queues_.pushPending(step.next);
    return true;
}

bool Disabler::terminate(DisableEvent& event) {
    if (event.promptState == PromptState::TERMINATED)
        return true;
    // A suspended application is first resumed through a step of its own that is not linked into
    // the chain. If that fails, the first pending step is replaced by quit.
    if (event.promptState == PromptState::SUSPENDED) {
        DisableAction* resumeFirst = newStep(ActionType::RESUME, &event);
        if (!disable(*resumeFirst)) {
            event.promptState = PromptState::ABORTED;
            queues_.replaceFirstPending(newStep(ActionType::QUIT, nullptr));
            queues_.fail(ABORT_TERMINATE_RESUME_FAILED);
            return false;
        }
    }
    // The application may ask about unsaved work; the user needs the time to answer.
    const int waitSeconds = std::max(event.timeoutSeconds, minimumCloseWaitSeconds);
    // Example: a timeoutSeconds of 2 waits 30 seconds, and 45 waits 45. startClosing and
    // endClosing bracket the wait whatever its outcome.
    queues_.startClosing(std::chrono::seconds(waitSeconds));
    std::string error;
    const bool ended = processes_.terminateProcesses(event.processes, waitSeconds, queues_, error);
    queues_.endClosing();
    if (!ended) {
        failStep(event, error, ABORT_TERMINATE_FAILED);
        return false;
    }
    event.promptState = PromptState::TERMINATED;
    reply("disabled:term");
    replyFile_.finish();
    return true;
}

bool Disabler::restart(DisableAction& step) {
    DisableEvent& event = *step.event;
    // A process's "command line" is the path of its program, which may hold blanks.
    const bool ownPrograms = event.restartCommands.empty();
    std::vector<std::string> commands = event.restartCommands;
    // Without restart commands, each process's own command line is started with restartProgram;
    // otherwise only the listed commands run, through restartCommand.
    if (ownPrograms)
        for (const ProcessEntry& process : event.processes)
            commands.push_back(process.commandLine);
    for (const std::string& command : commands) {
        std::string error;
        const bool started = ownPrograms ? processes_.restartProgram(command, error)
                                         : processes_.restartCommand(command, error);
        // The first failure ends the loop, and programs already started are not undone here.
        if (!started) {
            failStep(event, error, ABORT_RESTART_FAILED);
            return false;
        }
    }
    event.promptState = PromptState::FINISHED;
    reply("terminated");
    if (step.next)
        queues_.pushPending(step.next);
    return true;
}

bool Disabler::standby(DisableAction& step) {
    DisableEvent& event = *step.event;
    const int count = static_cast<int>(event.licenses.size());
    const int removed = event.removedLicenses();
    log_.write(3, std::to_string(count) + " licenses");
    log_.write(3, std::to_string(removed) + " licenses already removed");
    log_.write(3, "Trying to remove " + std::to_string(count - removed) + " licenses");
    const auto failStandby = [&](const std::string& reason) {
        queues_.pushDetail(reason);
        failStep(event, "Failed to standby", ABORT_STANDBY_FAILED);
        log_.write(1, "Failed to standby");
        return false;
    };
    std::string error;
    // The standby program is checked before any release, so an unusable program fails the step
    // before licences are touched.
    if (!processes_.standbyProgramReady(settings_.standbyProgram, error))
        return failStandby(error);
    // A failed release is recorded but does not keep the standby program from running.
    if (removed < count &&
        !release_.removeLicense(event, ReleaseMode::SERVER, settings_, queues_)) {
        queues_.pushDetail("Failed to remove license(s)\n");
        queues_.fail(ABORT_RELEASE_FAILED);
    }
    if (!processes_.runStandbyProgram(settings_.standbyProgram, settings_.standbyLevel, error))
        return failStandby(error);
    event.promptState = PromptState::STANDBY;
    reply("disabled:standby");
    if (step.next)
        queues_.pushPending(step.next);
    replyFile_.finish();
    return true;
}

void Disabler::reply(const std::string& status) {
    // Before load has set event_, nothing is written. A failed write is shown in the details and
    // raises the error flag.
    if (event_ && !replyFile_.write(replyKey(*event_), status)) {
        queues_.pushDetail("Cannot write the reply \"" + status + "\" for the monitor");
        queues_.raiseError();
    }
}

bool Disabler::shutdown(std::chrono::milliseconds bound) {
    std::unique_lock guard(workerLock_);
    // A second call does nothing more and only reports whether the worker has ended.
    if (shutDown_)
        return !workerRunning_;
    shutDown_ = true;
    // Cancels a licence release in flight before the queues are stopped.
    if (event_)
        event_->releaseCancelled = true;
    queues_.stop();
    const bool ended = workerEnded_.wait_for(guard, bound, [this] { return !workerRunning_; });
    guard.unlock();
    // The thread is joined here only when it ended within the bound; otherwise the destructor
    // joins it.
    if (ended && worker_.joinable())
        worker_.join();
    if (!ended)
        log_.write(1, "The worker did not stop in time");
    else
        resumeStopped();
    replyFile_.finish();
    log_.close();
    return ended;
}

// An application must not stay stopped once nobody can resume it from this window.
void Disabler::resumeStopped() {
    // Only a suspended application is resumed. On failure the prompt state stays SUSPENDED and the
    // error goes only to the log.
    if (!event_ || event_->promptState != PromptState::SUSPENDED)
        return;
    log_.write(1, "Ending while the application is suspended: resuming it");
    std::string error;
    if (processes_.resumeProcesses(event_->processes, error) > 0) {
        event_->promptState = PromptState::FINISHED;
        reply("running");
    } else {
        log_.write(1, error);
    }
}

// Counts the licences whose removed flag the release has set.
int DisableEvent::removedLicenses() const {
    int removed = 0;
    for (const LicenseEntry& license : licenses)
        removed += license.removed ? 1 : 0;
    return removed;
}

} // namespace Quorix
