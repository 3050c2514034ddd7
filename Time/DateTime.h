#pragma once

#include <cstdint>
#include <string>

namespace Quorix {

// A point in time: seconds since 1970-01-01T00:00:00Z, 0 to 2147483647.
class DateTime {
public:
    struct Fields {
        int year = 1970;
        int month = 1;
        int day = 1;
        int hour = 0;
        int minute = 0;
        int second = 0;
    };

    DateTime(); // now
    explicit DateTime(std::int64_t seconds);

    std::int32_t seconds() const { return seconds_; }
    void setSeconds(std::int64_t seconds);

    Fields utcFields() const;
    // Throws TimeException TM_DATETIME when the C library cannot convert the moment.
    Fields localFields() const;
    int utcOffsetMinutes() const;

    // "yyyy-mm-ddThh:mm:ss" with "Z" for UTC, or local with an optional "+hh:mm" offset;
    // compact leaves out the '-' and ':' of date and time.
    std::string toString(bool utc, bool compact, bool withOffset) const;

    auto operator<=>(const DateTime&) const = default;

private:
    std::int32_t seconds_ = 0;
};

} // namespace Quorix
