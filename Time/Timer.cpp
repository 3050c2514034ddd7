/*
 * Keeps a wall-clock deadline as a DateTime, compared in whole seconds, and measures elapsed time
 * separately with the monotonic tick, which every constructor records.
 */
#include "Time/Timer.h"

#include "Time/Clock.h"

#include <chrono>
#include <thread>

namespace Quorix {

Timer::Timer() : startTick_(Clock::tickMilliseconds()) {}

Timer::Timer(std::int64_t seconds) : Timer(TimeSpan(seconds)) {}

Timer::Timer(const TimeSpan& span)
    : deadline_(DateTime() + span), startTick_(Clock::tickMilliseconds()) {}

Timer::Timer(const DateTime& deadline)
    : deadline_(deadline), startTick_(Clock::tickMilliseconds()) {}

void Timer::setDeadline(const TimeSpan& span) {
    deadline_ = DateTime() + span;
}

bool Timer::expired() const {
    return deadline_ < DateTime();
}

TimeSpan Timer::remaining() const {
    const DateTime now;
    // -1 signals a deadline that is now or past; waitUntilDue then does not sleep.
    return deadline_ > now ? deadline_ - now : TimeSpan(-1);
}

void Timer::waitUntilDue() const {
    const TimeSpan left = remaining();
    if (left.seconds() > 0)
        sleep(left.seconds() * 1000);
}

std::int64_t Timer::elapsedMilliseconds() const {
    return Clock::tickMilliseconds() - startTick_;
}

void Timer::sleep(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace Quorix
