/*
 * Parses each input as a date-time, a time span, a date and a time, where only a TimeException may
 * end a parse. A date-time that parses must read back the same from all four of its UTC and
 * compact forms, and a span must read back from its text and rebuild from its broken-down parts.
 */
#include "FuzzSupport.h"

#include "Time/DateTime.h"
#include "Time/TimeException.h"

using namespace Quorix;
using FuzzSupport::require;

namespace {

bool sameFields(const DateTime::Fields& a, const DateTime::Fields& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

// A text that reads as a moment gives one whose every written form reads back as the same.
void checkDateTime(const std::string& text) {
    DateTime::Fields fields;
    try {
        fields = DateTime::parseDateTime(text);
    } catch (const TimeException&) {
        return;
    }
    DateTime moment(0);
    try {
        // Fields that parse may still name no moment; a TimeException from this constructor counts
        // as a rejected text.
        moment = DateTime(fields, true);
    } catch (const TimeException&) {
        return;
    }
    // The moment's UTC fields must equal the parsed ones, so building it changed no field.
    require(sameFields(moment.utcFields(), fields));
    for (const bool utc : {true, false})
        for (const bool compact : {true, false}) {
            const std::string written = moment.toString(utc, compact, true);
            require(DateTime(written) == moment);
            require(sameFields(DateTime::parseDateTime(written), fields));
        }
}

void checkTimeSpan(const std::string& text) {
    TimeSpan span;
    try {
        span = TimeSpan::fromText(text);
    } catch (const TimeException&) {
        return;
    }
    const std::string written = span.toString();
    require(!written.empty() && written[0] == 'P');
    require(TimeSpan::fromText(written) == span);
    // Each part must lie within its unit's range, with days unbounded, and a span built from the
    // parts must equal the original.
    const TimeSpan::Parts parts = span.breakDown();
    require(parts.hours >= 0 && parts.hours < 24 && parts.minutes >= 0 && parts.minutes < 60 &&
            parts.seconds >= 0 && parts.seconds < 60 && parts.days >= 0);
    require(TimeSpan(parts) == span);
}

// Dates and times alone only need not to fail other than by a TimeException.
void checkParts(const std::string& text) {
    for (auto parse : {&DateTime::parseDate, &DateTime::parseTime}) {
        try {
            parse(text);
        } catch (const TimeException&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Set once per process, so the non-UTC forms use the same default offset on every input.
    static const bool fixedZone = (DateTime::setDefaultOffset(90), true);
    (void)fixedZone;
    const std::string text = FuzzSupport::text(data, size);
    checkDateTime(text);
    checkTimeSpan(text);
    checkParts(text);
    return 0;
}
