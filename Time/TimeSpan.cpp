/*
 * Builds, breaks down and reads signed durations held as int32 seconds. Every constructor passes
 * its int64 total through clampToInt32, so out-of-range sums saturate instead of wrapping; only
 * set checks each part and throws. Text is read by taking the number before each of D, H, M and S,
 * summing them, and normalising the total through breakDown. toString uses breakDown too, to write
 * the same form.
 */
#include "Time/TimeSpan.h"

#include "Time/TimeException.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace Quorix {

namespace {

std::int32_t clampToInt32(std::int64_t value) {
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

std::int64_t sum(std::int64_t days, std::int64_t hours, std::int64_t minutes,
                 std::int64_t seconds) {
    // Summed in int64 so that a large day count cannot overflow: 1, 1, 1, 1 gives 90061.
    return days * 86400 + hours * 3600 + minutes * 60 + seconds;
}

// Any number above this is too large for a span; reading stops there, so that the sum of the
// parts cannot overflow.
constexpr std::int64_t beyondSpans = std::int64_t{INT32_MAX} + 1;

// The digits directly before the first occurrence of the letter; 0 when it does not occur.
std::int64_t numberBefore(const std::string& text, char letter) {
    const auto at = text.find(letter);
    if (at == std::string::npos)
        return 0;
    std::size_t start = at;
    // Walks back over the digits directly before the letter: in 'P1D12H', 'H' gives 12.
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])))
        --start;
    std::int64_t number = 0;
    for (std::size_t i = start; i < at; ++i)
        number = std::min(number * 10 + (text[i] - '0'), beyondSpans);
    return number;
}

} // namespace

TimeSpan::TimeSpan(std::int64_t seconds) : TimeBase(clampToInt32(seconds)) {}

TimeSpan::TimeSpan(int days, int hours, int minutes, int seconds)
    : TimeSpan(sum(days, hours, minutes, seconds)) {}

TimeSpan::TimeSpan(const Parts& parts)
    : TimeSpan((parts.negative ? -1 : 1) *
               sum(parts.days, parts.hours, parts.minutes, parts.seconds)) {}

void TimeSpan::set(int days, int hours, int minutes, int seconds) {
    if (days < -24855 || days > 24855)
        throw TimeException(TimeException::TM_DAYS, std::to_string(days), QUORIX_HERE);
    if (hours < 0 || hours > 23)
        throw TimeException(TimeException::TM_HOURS, std::to_string(hours), QUORIX_HERE);
    if (minutes < 0 || minutes > 59)
        throw TimeException(TimeException::TM_MINUTES, std::to_string(minutes), QUORIX_HERE);
    if (seconds < 0 || seconds > 59)
        throw TimeException(TimeException::TM_SECONDS, std::to_string(seconds), QUORIX_HERE);
    // The checks still allow 24855 days 23:59:59, which is 2147558399 seconds and clamps to
    // INT32_MAX.
    seconds_ = clampToInt32(sum(days, hours, minutes, seconds));
}

TimeSpan::Parts TimeSpan::breakDown() const {
    // llabs on int64 so that the magnitude of INT32_MIN fits; -90 gives negative, 1 minute, 30
    // seconds.
    const std::int64_t total = std::llabs(std::int64_t{seconds_});
    Parts parts;
    parts.negative = seconds_ < 0;
    parts.days = static_cast<int>(total / 86400);
    parts.hours = static_cast<int>(total / 3600 % 24);
    parts.minutes = static_cast<int>(total / 60 % 60);
    parts.seconds = static_cast<int>(total % 60);
    return parts;
}

std::string TimeSpan::toString() const {
    const Parts parts = breakDown();
    std::string text;
    if (parts.days)
        text += std::to_string(parts.days) + "D";
    if (parts.hours)
        text += std::to_string(parts.hours) + "H";
    if (parts.minutes)
        text += std::to_string(parts.minutes) + "M";
    if (parts.seconds)
        text += std::to_string(parts.seconds) + "S";
    // A zero span has no parts and prints 'P0'.
    if (text.empty())
        return "P0";
    return (parts.negative ? "P-" : "P") + text;
}

TimeSpan::Parts TimeSpan::parse(const std::string& text) {
    Parts parts;
    if (text.empty())
        return parts;
    if (text[0] != 'P')
        throw TimeException(TimeException::TM_INPUT, "Expected 'P' in beginning of time span.",
                            QUORIX_HERE);
    // Only a '-' right after 'P' makes the span negative.
    parts.negative = text.size() > 1 && text[1] == '-';
    // Parts have no range of their own ('P90M'): only their sum must fit a span.
    const std::int64_t seconds = sum(numberBefore(text, 'D'), numberBefore(text, 'H'),
                                     numberBefore(text, 'M'), numberBefore(text, 'S'));
    // Each part is capped at 2^31, so the int64 sum cannot overflow before this test.
    if (seconds > INT32_MAX)
        throw TimeException(TimeException::TM_INPUT, "Time span too large.", QUORIX_HERE);
    // 'P90M' normalises to 1 hour 30 minutes; the sum is never negative here, so the sign is put
    // back.
    Parts normalised = TimeSpan(seconds).breakDown();
    normalised.negative = parts.negative;
    return normalised;
}

} // namespace Quorix
