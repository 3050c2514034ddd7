#pragma once

#include <cstdint>

// The C library's time-zone calls behind Clock::localOffsetSeconds; each platform has its own.
// Both run under the clock's one lock: the library keeps one zone state for the process.
namespace Quorix::ZoneCalls {

// Reads TZ (or the system's zone settings) again.
void reloadZone();

// Local time minus UTC at the moment; false when it cannot be converted.
bool offsetAt(std::int64_t seconds, int& offset);

} // namespace Quorix::ZoneCalls
