#pragma once

#include "disabler/DebugLog.h"
#include "disabler/DisableAction.h"
#include "disabler/LicenseHooks.h"
#include "disabler/ProcessControl.h"
#include "disabler/ReplyFile.h"
#include "disabler/RequestParser.h"
#include "disabler/RequestSettings.h"
#include "disabler/StepQueues.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Quorix {

// One request and its chain of steps. The dialog thread takes steps, submits them to the worker
// thread, watches their state and applies the user's choices; the worker executes them.
class Disabler {
public:
    Disabler(std::string parameterPath, ProcessControl& processes, LicenseCheck& check,
             LicenseRelease& release, DebugLog& log);
    // Shuts down first.
    ~Disabler();
    Disabler(const Disabler&) = delete;
    Disabler& operator=(const Disabler&) = delete;

    // The command-line argument with one pair of surrounding quotes removed.
    static std::string parameterPathOf(const std::string& argument);

    // Reads the request file. A rejected request that names processes answers "running" for
    // them, so that the monitor does not count them as disabled.
    bool load();
    // Answers a loaded request without carrying it out, as a rejected one, and says why in the
    // debug log; nothing is done to the processes.
    void refuse(const std::string& why);

    // The next step to show, with its description queued for the details list.
    DisableAction* nextAction();
    // Hands the step to the worker and returns at once; its state tells when it is executed.
    bool submit(DisableAction* step);
    // The user's answer on the current step (ok: the OK button); true ends the dialog.
    bool choose(DisableAction* step, bool ok);

    std::optional<std::string> takeDetailLine() { return queues_.takeDetailLine(); }
    bool takeErrorFlag() { return queues_.takeErrorFlag(); }
    int takeAbortCode() { return queues_.takeAbortCode(); }
    // While a terminate waits for the application to close: the seconds until it is ended.
    std::optional<int> closingSecondsLeft() const { return queues_.closingSecondsLeft(); }

    // Stops the running step and waits for the worker up to the bound; then lets a suspended
    // application run again (reply "running"), finishes the reply and closes the log. False when
    // the worker did not end in time.
    bool shutdown(std::chrono::milliseconds bound = std::chrono::seconds(5));

    // Told the counter of every reply file published.
    void onReplyPublished(std::function<void(int counter)> observer) {
        replyFile_.onPublished(std::move(observer));
    }

    const DisableEvent* event() const { return event_.get(); }
    DisableEvent* event() { return event_.get(); }
    const RequestSettings& settings() const { return settings_; }

private:
    void logLoad(const ParsedRequest& request);
    void answerRejected();
    DisableAction* newStep(ActionType type, DisableEvent* event);
    void buildChain(const std::vector<ActionType>& chain);
    void insertAfter(DisableAction* current, DisableAction* step);
    void describe(const DisableAction& step);

    void runWorker();
    void work(DisableAction& step);
    bool disable(DisableAction& step);
    bool suspend(DisableEvent& event);
    bool resume(DisableAction& step);
    bool terminate(DisableEvent& event);
    bool restart(DisableAction& step);
    bool standby(DisableAction& step);
    void failStep(DisableEvent& event, const std::string& error, int abortCode);
    void reply(const std::string& status);
    void resumeStopped();

    const std::string parameterPath_;
    ProcessControl& processes_;
    LicenseCheck& check_;
    LicenseRelease& release_;
    DebugLog& log_;
    ReplyFile replyFile_;
    StepQueues queues_;

    std::unique_ptr<DisableEvent> event_;
    RequestSettings settings_;
    std::mutex stepsLock_; // both threads add steps
    std::vector<std::unique_ptr<DisableAction>> steps_;

    std::thread worker_;
    std::mutex workerLock_;
    std::condition_variable workerEnded_;
    bool workerRunning_ = false;
    bool shutDown_ = false;
};

} // namespace Quorix
