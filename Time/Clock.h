#pragma once

#include <cstdint>

namespace Quorix::Clock {

struct LocalFields {
    int year = 1970;
    int month = 1; // 1-12
    int day = 1;   // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int offsetSeconds = 0; // local time minus UTC at that moment
};

// Seconds since 1970-01-01T00:00:00Z.
std::int64_t nowSeconds();

// Milliseconds of a monotonic clock, for measuring how long something took.
std::int64_t tickMilliseconds();

// The local calendar fields of a moment, by the C library's time-zone rules (TZ). False when
// the moment cannot be converted.
bool localFields(std::int64_t seconds, LocalFields& fields);

} // namespace Quorix::Clock
