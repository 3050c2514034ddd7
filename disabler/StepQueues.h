#pragma once

#include "disabler/DisableAction.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace Quorix {

// What the dialog thread and the worker share: the steps to show, the steps to execute, the
// lines for the details list, the error flag and the abort code, all under one lock. The worker
// waits here for work, and the running step's waits end here when the program shuts down.
class StepQueues {
public:
    void pushPending(DisableAction* step);
    DisableAction* takePending();
    // Puts a step in the place of the first pending one (or at the end when there is none).
    void replaceFirstPending(DisableAction* step);

    void pushWork(DisableAction* step);
    // The next step to execute, or none once stopping.
    DisableAction* waitForWork();

    void pushDetail(const std::string& line);
    std::optional<std::string> takeDetailLine();
    void raiseError();
    // Sets the abort code and the error flag.
    void fail(int abortCode);
    bool takeErrorFlag();
    int takeAbortCode();

    // A terminate asked the application to close and ends it after the wait unless it closes.
    void startClosing(std::chrono::seconds wait);
    void endClosing();
    std::optional<int> closingSecondsLeft() const;

    // Ends waitForWork and every wait of a running step.
    void stop();
    bool stopping() const;
    // Waits for the time given unless stopped first; false when stopped.
    bool pause(std::chrono::milliseconds duration) const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<DisableAction*> pending_;
    std::deque<DisableAction*> work_;
    std::deque<std::string> details_;
    bool errorFlag_ = false;
    int abortCode_ = ABORT_NONE;
    bool stopping_ = false;
    std::optional<std::chrono::steady_clock::time_point> closingEnds_;
};

} // namespace Quorix
