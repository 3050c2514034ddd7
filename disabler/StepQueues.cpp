/*
 * Hands steps and messages between the dialog thread and the worker under one mutex. Only pushWork
 * and stop notify the condition variable: waitForWork sleeps on it until a step or a stop arrives,
 * and pause sleeps on the same variable so that stop cuts every wait short. The pending queue, the
 * details, the error flag, the abort code and the closing deadline are only polled.
 */
#include "disabler/StepQueues.h"

#include <algorithm>
#include <utility>

namespace Quorix {

void StepQueues::pushPending(DisableAction* step) {
    std::lock_guard guard(lock_);
    pending_.push_back(step);
}

DisableAction* StepQueues::takePending() {
    std::lock_guard guard(lock_);
    if (pending_.empty())
        return nullptr;
    DisableAction* step = pending_.front();
    pending_.pop_front();
    return step;
}

void StepQueues::replaceFirstPending(DisableAction* step) {
    std::lock_guard guard(lock_);
    if (pending_.empty())
        pending_.push_back(step);
    else
        pending_.front() = step;
}

void StepQueues::pushWork(DisableAction* step) {
    {
        std::lock_guard guard(lock_);
        work_.push_back(step);
    }
    // Notified after the lock is released; the notify also wakes waiters in pause, whose predicate
    // sends them back to sleep.
    changed_.notify_all();
}

DisableAction* StepQueues::waitForWork() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return stopping_ || !work_.empty(); });
    // Stopping takes precedence: steps still in the work queue are never handed out.
    if (stopping_)
        return nullptr;
    DisableAction* step = work_.front();
    work_.pop_front();
    return step;
}

void StepQueues::pushDetail(const std::string& line) {
    std::lock_guard guard(lock_);
    details_.push_back(line);
}

std::optional<std::string> StepQueues::takeDetailLine() {
    std::lock_guard guard(lock_);
    if (details_.empty())
        return std::nullopt;
    std::string line = std::move(details_.front());
    details_.pop_front();
    return line;
}

void StepQueues::raiseError() {
    std::lock_guard guard(lock_);
    errorFlag_ = true;
}

void StepQueues::fail(int abortCode) {
    std::lock_guard guard(lock_);
    abortCode_ = abortCode;
    errorFlag_ = true;
}

bool StepQueues::takeErrorFlag() {
    std::lock_guard guard(lock_);
    // Reading clears the flag, so several raises between two reads are seen as one.
    return std::exchange(errorFlag_, false);
}

int StepQueues::takeAbortCode() {
    std::lock_guard guard(lock_);
    return std::exchange(abortCode_, ABORT_NONE);
}

void StepQueues::startClosing(std::chrono::seconds wait) {
    std::lock_guard guard(lock_);
    // The steady clock keeps the deadline from moving with changes to the wall clock.
    closingEnds_ = std::chrono::steady_clock::now() + wait;
}

void StepQueues::endClosing() {
    std::lock_guard guard(lock_);
    closingEnds_.reset();
}

std::optional<int> StepQueues::closingSecondsLeft() const {
    std::lock_guard guard(lock_);
    if (!closingEnds_)
        return std::nullopt;
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(*closingEnds_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::seconds::rep>(left.count(), 0));
}

void StepQueues::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
}

bool StepQueues::stopping() const {
    std::lock_guard guard(lock_);
    return stopping_;
}

bool StepQueues::pause(std::chrono::milliseconds duration) const {
    std::unique_lock guard(lock_);
    // wait_for returns the predicate's value, true when stopping and at once if already stopped,
    // so the result is negated.
    return !changed_.wait_for(guard, duration, [this] { return stopping_; });
}

} // namespace Quorix
