#include "Time/DateTime.h"

#include "Time/Clock.h"
#include "Time/TimeException.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace Quorix {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (valid far beyond the 1970-2038 range).
DateTime::Fields fieldsOfDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    DateTime::Fields fields;
    fields.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    fields.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    fields.year = static_cast<int>(yearOfEra + era * 400 + (fields.month <= 2 ? 1 : 0));
    return fields;
}

} // namespace

DateTime::DateTime() : DateTime(Clock::nowSeconds()) {}

DateTime::DateTime(std::int64_t seconds) {
    setSeconds(seconds);
}

void DateTime::setSeconds(std::int64_t seconds) {
    if (seconds < 0 || seconds > std::numeric_limits<std::int32_t>::max())
        throw TimeException(TimeException::TM_DATETIME, std::to_string(seconds), QUORIX_HERE);
    seconds_ = static_cast<std::int32_t>(seconds);
}

DateTime::Fields DateTime::utcFields() const {
    Fields fields = fieldsOfDays(seconds_ / 86400);
    const int secondOfDay = seconds_ % 86400;
    fields.hour = secondOfDay / 3600;
    fields.minute = secondOfDay / 60 % 60;
    fields.second = secondOfDay % 60;
    return fields;
}

DateTime::Fields DateTime::localFields() const {
    Clock::LocalFields local;
    if (!Clock::localFields(seconds_, local))
        throw TimeException(TimeException::TM_DATETIME, std::to_string(seconds_), QUORIX_HERE);
    return {local.year, local.month, local.day, local.hour, local.minute, local.second};
}

int DateTime::utcOffsetMinutes() const {
    Clock::LocalFields local;
    if (!Clock::localFields(seconds_, local))
        throw TimeException(TimeException::TM_DATETIME, std::to_string(seconds_), QUORIX_HERE);
    return local.offsetSeconds / 60;
}

std::string DateTime::toString(bool utc, bool compact, bool withOffset) const {
    const Fields f = utc ? utcFields() : localFields();
    const char* format = compact ? "%04d%02d%02dT%02d%02d%02d" : "%04d-%02d-%02dT%02d:%02d:%02d";
    char text[64];
    std::snprintf(text, sizeof text, format, f.year, f.month, f.day, f.hour, f.minute, f.second);
    std::string result = text;
    if (utc) {
        result += 'Z';
    } else if (withOffset) {
        const int offset = utcOffsetMinutes();
        std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+',
                      std::abs(offset) / 60, std::abs(offset) % 60);
        result += text;
    }
    return result;
}

} // namespace Quorix
