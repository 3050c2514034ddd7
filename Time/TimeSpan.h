#pragma once

#include "Time/TimeBase.h"

#include <compare>
#include <cstdint>
#include <string>

namespace Quorix {

// A signed duration in seconds. Its text form is "P", an optional "-", then the non-zero parts
// as days "D", hours "H", minutes "M" and seconds "S" ('P1D1H1M1S', 'P-1M30S'), or "P0".
class TimeSpan : public TimeBase {
public:
    struct Parts {
        int days = 0;
        int hours = 0;
        int minutes = 0;
        int seconds = 0;
        bool negative = false;
    };

    TimeSpan() = default;
    explicit TimeSpan(std::int64_t seconds);
    TimeSpan(int days, int hours, int minutes, int seconds); // summed, no range check
    explicit TimeSpan(const Parts& parts);

    // Range-checked: days -24855..24855, hours 0..23, minutes and seconds 0..59.
    void set(int days, int hours, int minutes, int seconds);

    Parts breakDown() const;
    std::string toString() const;
    // Throws TimeException TM_INPUT when the text does not start with 'P' or its parts add up to
    // more seconds than a span holds.
    static Parts parse(const std::string& text);
    static TimeSpan fromText(const std::string& text) { return TimeSpan(parse(text)); }

    TimeSpan operator+(const TimeSpan& other) const {
        return TimeSpan(std::int64_t{seconds_} + other.seconds_);
    }
    TimeSpan operator-(const TimeSpan& other) const {
        return TimeSpan(std::int64_t{seconds_} - other.seconds_);
    }
    TimeSpan operator+(std::int64_t other) const { return TimeSpan(seconds_ + other); }
    TimeSpan operator-(std::int64_t other) const { return TimeSpan(seconds_ - other); }
    friend TimeSpan operator+(std::int64_t a, const TimeSpan& b) { return b + a; }
    friend TimeSpan operator-(std::int64_t a, const TimeSpan& b) {
        return TimeSpan(a - b.seconds_);
    }
    TimeSpan& operator+=(const TimeSpan& other) { return *this = *this + other; }
    TimeSpan& operator-=(const TimeSpan& other) { return *this = *this - other; }
    TimeSpan& operator+=(std::int64_t other) { return *this = *this + other; }
    TimeSpan& operator-=(std::int64_t other) { return *this = *this - other; }

    bool operator==(const TimeSpan& other) const { return seconds_ == other.seconds_; }
    std::strong_ordering operator<=>(const TimeSpan& other) const {
        return seconds_ <=> other.seconds_;
    }
};

} // namespace Quorix
