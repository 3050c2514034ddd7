#pragma once

#include "Time/DateTime.h"
#include "Time/TimeSpan.h"

#include <cstdint>

namespace Quorix {

// A deadline, and the milliseconds passed since the timer was made.
class Timer {
public:
    Timer(); // deadline now
    explicit Timer(std::int64_t seconds);
    explicit Timer(const TimeSpan& span);
    explicit Timer(const DateTime& deadline);

    void setDeadline(const TimeSpan& span); // now + span
    void setDeadline(const DateTime& deadline) { deadline_ = deadline; }
    const DateTime& deadline() const { return deadline_; }

    // True once the deadline lies strictly before now, to the second.
    bool expired() const;
    // Time left, or -1 second when the deadline is not ahead.
    TimeSpan remaining() const;
    void waitUntilDue() const;
    std::int64_t elapsedMilliseconds() const;

    static void sleep(int milliseconds);

private:
    DateTime deadline_;
    std::int64_t startTick_;
};

} // namespace Quorix
