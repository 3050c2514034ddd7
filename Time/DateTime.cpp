/*
 * Converts between a stored count of seconds since 1970 and calendar fields, and reads and writes
 * the text form of a moment. parseDateTime splits text at 'T' and fills the fields from the
 * current time. It hands them with their zone to the Fields constructor. That constructor clamps
 * the fields, turns them into seconds with daysFromCivil, and subtracts an explicit offset or one
 * from the C library's zone rules. Output reverses this through fieldsOfSeconds, shifted by
 * effectiveOffset or the zone offset.
 */
#include "Time/DateTime.h"

#include "Time/Clock.h"
#include "Time/TimeException.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace Quorix {

namespace {

// Upper bound of the int32 seconds: the Fields constructor clamps larger moments to it, and
// setSeconds rejects anything above it.
constexpr std::int64_t maximumSeconds = INT32_MAX;
constexpr int noOffset = INT_MAX;
// Default offset shared by every object without fixedOffset_, atomic across threads; noOffset
// stands for none.
std::atomic<int> defaultOffset{noOffset};

[[noreturn]] void inputError(const char* message) {
    throw TimeException(TimeException::TM_INPUT, message, QUORIX_HERE);
}

// Counts years from March so that a leap day ends its year. For 1970-01-01: y 1969, era 4,
// yearOfEra 369, dayOfYear 306, dayOfEra 135080, and 4 × 146097 + 135080 − 719468 = 0.
std::int64_t daysFromCivil(int year, int month, int day) {
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yearOfEra = y - era * 400;
    // Counts from March 1: January, index 10, gives (1530 + 2) / 5 = 306.
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return std::int64_t{era} * 146097 + dayOfEra - 719468;
}

DateTime::Fields fieldsOfSeconds(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    // Floors negative seconds: -1 gives day -1, second 86399.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t dayOfEra = shifted - era * 146097;
    // The divisions by 1460, 36524 and 146096 correct for leap days, so that dividing by 365 gives
    // the year within the era.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    DateTime::Fields fields;
    fields.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    fields.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    fields.year = static_cast<int>(yearOfEra + era * 400 + (fields.month <= 2 ? 1 : 0));
    fields.hour = static_cast<int>(secondOfDay / 3600);
    fields.minute = static_cast<int>(secondOfDay / 60 % 60);
    fields.second = static_cast<int>(secondOfDay % 60);
    // Day -1 gives (-1 + 7 + 3) % 7 = 2, Wednesday.
    fields.weekday = static_cast<int>(((days % 7) + 7 + 3) % 7); // 1970-01-01 was a Thursday
    return fields;
}

std::int64_t secondsOfFields(const DateTime::Fields& f) {
    return daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// The day is clamped after the year and month, which daysInMonth needs: 2007-02-31 becomes
// 2007-02-28.
DateTime::Fields clamped(DateTime::Fields f) {
    f.year = std::clamp(f.year, 1970, 2038);
    f.month = std::clamp(f.month, 1, 12);
    f.day = std::clamp(f.day, 1, DateTime::daysInMonth(f.year, f.month));
    f.hour = std::clamp(f.hour, 0, 23);
    f.minute = std::clamp(f.minute, 0, 59);
    f.second = std::clamp(f.second, 0, 59);
    return f;
}

// A failed conversion counts as offset 0.
int zoneOffsetSeconds(std::int64_t seconds) {
    int offset = 0;
    const std::int64_t moment = std::clamp<std::int64_t>(seconds, 0, maximumSeconds);
    return Clock::localOffsetSeconds(moment, offset) ? offset : 0;
}

// The offset that turns local fields read as UTC (wallClock) into the real moment. Of the
// offsets that fit, the larger wins: in the hour repeated at the end of daylight saving that
// is the first occurrence.
int localOffsetForWallClock(std::int64_t wallClock) {
    // A candidate fits when the moment it yields has that same offset. With +1 in winter and +2 in
    // summer, wall 02:30 on the autumn change fits +2 (00:30 UTC) and +1 (01:30 UTC), and +2 wins.
    std::optional<int> best;
    for (const std::int64_t probe : {wallClock - 86400, wallClock, wallClock + 86400}) {
        const int candidate = zoneOffsetSeconds(probe);
        if (zoneOffsetSeconds(wallClock - candidate) == candidate && (!best || candidate > *best))
            best = candidate;
    }
    // No candidate fits in the hour skipped in spring.
    return best ? *best
                : std::max(zoneOffsetSeconds(wallClock), zoneOffsetSeconds(wallClock - 3600));
}

// The cast keeps negative chars out of std::isdigit.
bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// A field of digits gives its value; any other characters give the current value.
int fieldValue(const std::string& text, int current) {
    // Placeholders such as 'xx' keep the value from now.
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit))
        return current;
    return std::atoi(text.c_str());
}

// So in the time part a '-' starts a zone and never separates fields.
bool startsZone(char c) {
    return c == 'Z' || c == '+' || c == '-';
}

struct ParsedZone {
    bool present = false;
    bool utc = false;
    int offsetMinutes = 0;
};

// Accepts yyyy, yyyy-mm and yyyy-mm-dd, each '-' optional: '20070308' reads like '2007-03-08'. A
// month or day left out keeps what the caller put in f.
void parseDatePart(const std::string& d, const DateTime::Fields& now, DateTime::Fields& f) {
    if (d.size() < 4)
        inputError("Minimum input: \"yyyy\".");
    f.year = fieldValue(d.substr(0, 4), now.year);
    std::size_t i = 4;
    if (i >= d.size())
        return;
    if (!isDigit(d[i])) {
        if (d[i] != '-')
            inputError("Expected '-' after yyyy (year).");
        ++i;
    }
    if (d.size() - i < 2)
        inputError("Illegal input format. Month must have 2 digits.");
    f.month = fieldValue(d.substr(i, 2), now.month);
    i += 2;
    if (i >= d.size())
        return;
    if (!isDigit(d[i])) {
        if (d[i] != '-')
            inputError("Expected '-' after mm (month).");
        ++i;
    }
    if (d.size() - i < 2)
        inputError("Illegal input format. Day must have 2 digits.");
    f.day = fieldValue(d.substr(i, 2), now.day);
    i += 2;
    if (d.size() - i >= 2)
        inputError("Input too long.");
}

ParsedZone parseZone(const std::string& r) {
    ParsedZone zone;
    if (r.empty())
        return zone;
    zone.present = true;
    if (r[0] == 'Z') {
        if (r.size() >= 3)
            inputError("Input too long.");
        zone.utc = true;
        return zone;
    }
    if (r[0] != '+' && r[0] != '-')
        inputError("Expected '+' or '-' before timezone.");
    std::size_t i = 1;
    if (r.size() - i < 2 || !isDigit(r[i]) || !isDigit(r[i + 1]))
        inputError("Illegal input format. Hours in timezone must have 2 digits.");
    const int hours = std::atoi(r.substr(i, 2).c_str());
    i += 2;
    int minutes = 0;
    if (i < r.size()) {
        if (!isDigit(r[i])) {
            if (r[i] != ':')
                inputError("Expected ':' after hh (hours) in timezone.");
            ++i;
        }
        if (r.size() - i < 2 || !isDigit(r[i]) || !isDigit(r[i + 1]))
            inputError("Illegal input format. Minutes in timezone must have 2 digits.");
        minutes = std::atoi(r.substr(i, 2).c_str());
        i += 2;
        if (r.size() - i >= 2)
            inputError("Input too long.");
    }
    // '-05:30' gives -330.
    zone.offsetMinutes = (r[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
    return zone;
}

// One two-digit time field after its optional separator; false when the time ends here.
bool nextTimeField(const std::string& t, std::size_t& i, char separator, const char* separatorError,
                   const char* digitsError, int& field, int current) {
    if (i >= t.size() || startsZone(t[i]))
        return false;
    if (!isDigit(t[i])) {
        if (t[i] != separator)
            inputError(separatorError);
        ++i;
    }
    if (t.size() - i < 2)
        inputError(digitsError);
    field = fieldValue(t.substr(i, 2), current);
    i += 2;
    return true;
}

// Minutes and seconds default to 0, not to now; '12:57:15+01:00' gives 12, 57, 15 and zone +60.
ParsedZone parseTimePart(const std::string& t, const DateTime::Fields& now, DateTime::Fields& f) {
    if (t.size() < 2)
        inputError("Minimum input: \"hh\".");
    if (!isDigit(t[0]) || !isDigit(t[1]))
        inputError("Minimum input format: \"hh\".");
    f.hour = fieldValue(t.substr(0, 2), now.hour);
    f.minute = 0;
    f.second = 0;
    std::size_t i = 2;
    if (nextTimeField(t, i, ':', "Expected ':' after hh (hours).",
                      "Illegal input format. Minutes must have 2 digits.", f.minute, now.minute))
        nextTimeField(t, i, ':', "Expected ':' after mm (minutes).",
                      "Illegal input format. Seconds must have 2 digits.", f.second, now.second);
    return parseZone(t.substr(i));
}

std::string twoDigitFields(const char* format, int a, int b, int c) {
    char text[32];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

} // namespace

DateTime::DateTime() : DateTime(Clock::nowSeconds()) {}

DateTime::DateTime(std::int64_t seconds) {
    setSeconds(seconds);
}

DateTime::DateTime(const Fields& fields, bool utc, std::optional<int> offsetMinutes) {
    std::int64_t moment = secondsOfFields(clamped(fields));
    // An explicit offset wins over utc; local fields use the C library's rules, not the default
    // offset.
    if (offsetMinutes)
        moment -= std::int64_t{*offsetMinutes} * 60;
    else if (!utc)
        moment -= localOffsetForWallClock(moment);
    // 1970-01-01T00:30+01:00 gives -1800 and throws.
    if (moment < 0)
        throw TimeException(TimeException::TM_DATETIME, std::to_string(moment), QUORIX_HERE);
    // A moment past the int32 range is clamped rather than rejected: 2038-12-31 gives 2147483647.
    seconds_ = static_cast<std::int32_t>(std::min(moment, maximumSeconds));
}

DateTime::DateTime(const std::string& text) {
    // Parsed to UTC fields and rebuilt as UTC; empty text leaves 0.
    if (!text.empty())
        seconds_ = DateTime(parseDateTime(text), true).seconds_;
}

void DateTime::setSeconds(std::int64_t seconds) {
    if (seconds < 0 || seconds > maximumSeconds)
        throw TimeException(TimeException::TM_DATETIME, std::to_string(seconds), QUORIX_HERE);
    seconds_ = static_cast<std::int32_t>(seconds);
}

void DateTime::setDefaultOffset(std::optional<int> offsetMinutes) {
    defaultOffset = offsetMinutes.value_or(noOffset);
}

// The fixed offset comes first, then the shared default; std::nullopt means the C library's rules
// apply.
std::optional<int> DateTime::effectiveOffset() const {
    if (fixedOffset_)
        return fixedOffset_;
    const int fallback = defaultOffset;
    return fallback == noOffset ? std::nullopt : std::optional<int>(fallback);
}

int DateTime::daysInMonth(int year, int month) {
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Every fourth year from 1968 is a leap year. That matches the Gregorian rule for 1901 to
    // 2099, so it holds for the clamped years 1970 to 2038.
    if (month == 2 && (year - 1968) % 4 == 0)
        return 29;
    // Month 13 is clamped and reads December's 31.
    return lengths[std::clamp(month, 1, 12) - 1];
}

DateTime::Fields DateTime::utcFields() const {
    return fieldsOfSeconds(seconds_);
}

DateTime::Fields DateTime::toLocal() const {
    // These offsets are in minutes; the C library's offset below is in seconds.
    if (const auto offset = effectiveOffset())
        return fieldsOfSeconds(std::int64_t{seconds_} + std::int64_t{*offset} * 60);
    int offset = 0;
    if (!Clock::localOffsetSeconds(seconds_, offset))
        throw TimeException(TimeException::TM_DATETIME, std::to_string(seconds_), QUORIX_HERE);
    return fieldsOfSeconds(std::int64_t{seconds_} + offset);
}

int DateTime::utcOffsetMinutes() const {
    if (const auto offset = effectiveOffset())
        return *offset;
    // A failed conversion gives 0 here, whereas toLocal throws.
    return zoneOffsetSeconds(seconds_) / 60;
}

std::string DateTime::toString(bool utc, bool compact, bool withOffset) const {
    const Fields f = utc ? utcFields() : toLocal();
    std::string text =
        twoDigitFields(compact ? "%04d%02d%02d" : "%04d-%02d-%02d", f.year, f.month, f.day) + "T" +
        twoDigitFields(compact ? "%02d%02d%02d" : "%02d:%02d:%02d", f.hour, f.minute, f.second);
    if (utc)
        return text + "Z";
    if (withOffset) {
        const int offset = utcOffsetMinutes();
        char zone[16];
        // -330 prints '-05:30', and -30 prints '-00:30'.
        std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+',
                      std::abs(offset) / 60, std::abs(offset) % 60);
        text += zone;
    }
    return text;
}

DateTime::Fields DateTime::parseDateTime(const std::string& text) {
    const auto separator = text.find('T');
    if (separator == std::string::npos)
        inputError("Date and time must be separated by a 'T'.");
    // Placeholders take current UTC values even for local input. Month and day default to 1, so
    // '2007T12' is local 2007-01-01T12:00.
    const Fields now = DateTime().utcFields();
    Fields fields = now;
    fields.month = 1;
    fields.day = 1;
    parseDatePart(text.substr(0, separator), now, fields);
    const ParsedZone zone = parseTimePart(text.substr(separator + 1), now, fields);
    // Rebuilding applies the zone and clamps; a moment before 1970 throws TM_DATETIME.
    if (zone.utc)
        return DateTime(fields, true).utcFields();
    if (zone.present)
        return DateTime(fields, false, zone.offsetMinutes).utcFields();
    return DateTime(fields, false).utcFields();
}

DateTime::Fields DateTime::parseDate(const std::string& text) {
    // substr(11) is the current local 'hh:mm:ss', read as local because it carries no zone.
    return parseDateTime(text + "T" + DateTime().toString(false, false, false).substr(11));
}

DateTime::Fields DateTime::parseTime(const std::string& text) {
    return parseDateTime(DateTime().toString(false, false, false).substr(0, 10) + "T" + text);
}

DateTime DateTime::operator+(const TimeSpan& span) const {
    DateTime result(*this);
    result.setSeconds(std::int64_t{seconds_} + span.seconds());
    return result;
}

DateTime DateTime::operator-(const TimeSpan& span) const {
    const std::int64_t moment = std::int64_t{seconds_} - span.seconds();
    // A result below 1970 throws TM_ANCIENT, not the TM_DATETIME of setSeconds.
    if (moment < 0)
        throw TimeException(TimeException::TM_ANCIENT, std::to_string(moment), QUORIX_HERE);
    DateTime result(*this);
    result.setSeconds(moment);
    return result;
}

TimeSpan DateTime::operator-(const DateTime& other) const {
    // Both values lie in 0..INT32_MAX, so the difference fits a span.
    return TimeSpan(std::int64_t{seconds_} - other.seconds_);
}

void DateTime::addYearsMonthsDays(int years, int months, int days) {
    Fields f = utcFields();
    auto stepMonth = [&f](int step) {
        f.month += step;
        if (f.month > 12) {
            f.month = 1;
            ++f.year;
        } else if (f.month < 1) {
            f.month = 12;
            --f.year;
        }
    };
    // Days are added in int64, one month at a time: 2007-01-31 plus 1 day is day 32, which is over
    // 31, so it becomes February 1.
    std::int64_t day = std::int64_t{f.day} + days;
    while (day > daysInMonth(f.year, f.month)) {
        day -= daysInMonth(f.year, f.month);
        stepMonth(1);
    }
    while (day < 1) {
        stepMonth(-1);
        day += daysInMonth(f.year, f.month);
    }
    const int monthIndex = f.month - 1 + months;
    // Floor division: March (index 2) minus 5 months is -3, so the year drops by 1 and the month
    // becomes 10.
    f.year += monthIndex / 12 - (monthIndex % 12 < 0 ? 1 : 0) + years;
    f.month = (monthIndex % 12 + 12) % 12 + 1;
    f.day = static_cast<int>(day);
    // Rebuilding as UTC clamps the day to the month's length and the year to 1970..2038.
    seconds_ = DateTime(f, true).seconds_;
}

void DateTime::alignDown(const TimeSpan& span) {
    // Spans of 1 second or less, negative ones included, change nothing.
    if (span.seconds() > 1)
        seconds_ -= seconds_ % span.seconds();
}

void DateTime::alignDownLocal(const TimeSpan& span) {
    if (span.seconds() <= 1)
        return;
    const std::int64_t offset = std::int64_t{utcOffsetMinutes()} * 60;
    const std::int64_t local = seconds_ + offset;
    // The double remainder keeps a negative local time within 0..span-1.
    const std::int64_t remainder = ((local % span.seconds()) + span.seconds()) % span.seconds();
    // With offset +60 minutes, seconds 3000 and a one-day span, the result is -3600, which is
    // clamped to 0.
    setSeconds(std::clamp<std::int64_t>(local - remainder - offset, 0, maximumSeconds));
}

} // namespace Quorix
