#pragma once

#include "Time/TimeBase.h"
#include "Time/TimeSpan.h"

#include <climits>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace Quorix {

// A point in time: seconds since 1970-01-01T00:00:00Z, 0 to 2147483647 (2038-01-19T03:14:07Z).
// Local time follows the C library's time-zone rules (TZ) unless a fixed offset is set.
class DateTime : public TimeBase {
public:
    struct Fields {
        int year = 1970;
        int month = 1; // 1-12
        int day = 1;   // 1-31
        int hour = 0;
        int minute = 0;
        int second = 0;
        int weekday = 3; // 0 Monday .. 6 Sunday; filled on output, ignored on input
    };

    DateTime(); // now
    explicit DateTime(std::int64_t seconds);
    // Clamps every field to its range (a day past the month's end becomes its last day); local
    // fields in the hour repeated when daylight saving ends give its first occurrence. Throws
    // TM_DATETIME when the result lies before 1970.
    DateTime(const Fields& fields, bool utc, std::optional<int> offsetMinutes = std::nullopt);
    // A full date-time text as parseDateTime reads it; an empty text gives 0 seconds.
    explicit DateTime(const std::string& text);

    void setSeconds(std::int64_t seconds);

    // A fixed offset replaces the time-zone rules for this object; std::nullopt removes it.
    void setFixedOffset(std::optional<int> offsetMinutes) { fixedOffset_ = offsetMinutes; }
    // The same for every object without a fixed offset of its own.
    static void setDefaultOffset(std::optional<int> offsetMinutes);

    Fields utcFields() const;
    Fields toLocal() const; // throws TM_DATETIME when the C library cannot convert the moment
    int utcOffsetMinutes() const;

    // UTC: fields and "Z"; local: fields and, with the offset flag, "+hh:mm". Compact leaves out
    // the '-' and ':' of date and time: '20070308T125715Z', '2007-03-08T13:57:15+01:00'.
    std::string toString(bool utc, bool compact, bool withOffset) const;

    // Each returns the UTC fields of the moment; errors are TimeException TM_INPUT with a message
    // saying what was expected. parseDate and parseTime take the missing part from now.
    static Fields parseDateTime(const std::string& text);
    static Fields parseDate(const std::string& text);
    static Fields parseTime(const std::string& text);

    DateTime operator+(const TimeSpan& span) const;
    DateTime operator-(const TimeSpan& span) const; // TM_ANCIENT before 1970
    TimeSpan operator-(const DateTime& other) const;
    DateTime& operator+=(const TimeSpan& span) { return *this = *this + span; }
    DateTime& operator-=(const TimeSpan& span) { return *this = *this - span; }

    // Days first (carrying into months), then months, then years; the day is then clamped to the
    // month's length: 2007-01-31 plus one month is 2007-02-28.
    void addYearsMonthsDays(int years, int months, int days);
    // The seconds reduced to a multiple of the span, counted in UTC or in local time.
    void alignDown(const TimeSpan& span);
    void alignDownLocal(const TimeSpan& span);

    bool operator==(const DateTime& other) const { return seconds_ == other.seconds_; }
    std::strong_ordering operator<=>(const DateTime& other) const {
        return seconds_ <=> other.seconds_;
    }

    static int daysInMonth(int year, int month);

private:
    std::optional<int> effectiveOffset() const;

    std::optional<int> fixedOffset_;
};

} // namespace Quorix
