#pragma once

#include <cstdint>

namespace Quorix::Clock {

// Seconds since 1970-01-01T00:00:00Z.
std::int64_t nowSeconds();

// Milliseconds of a monotonic clock, for measuring how long something took.
std::int64_t tickMilliseconds();

// Local time minus UTC at a moment, by the C library's time-zone rules (TZ, read again when it
// changes). False when the moment cannot be converted. On Windows the C run-time takes only the
// zone names and offsets from TZ, not POSIX rules of when daylight saving starts and ends: set
// the zone in the system's settings there, not in TZ.
bool localOffsetSeconds(std::int64_t seconds, int& offset);

} // namespace Quorix::Clock
