#pragma once

#include "Process/ProcessSystem.h"

#include <cstdint>
#include <optional>

// The platform half of the counter service: a process's running totals, read through a handle
// that ProcessSystem::open gave.
namespace Quorix::ProcessCounters {

// The CPU time's units in a second: clock ticks on Linux, 100 ns steps on Windows.
long cpuUnitsPerSecond();

// The CPU time used so far (user and system), in those units; nothing when it cannot be read.
std::optional<std::int64_t> cpuTime(ProcessSystem::Handle handle);

// The bytes read and written so far, by every kind of I/O; nothing when they cannot be read.
std::optional<std::int64_t> ioBytes(ProcessSystem::Handle handle);

// The lines of the service's --help that differ between the platforms.
extern const char* const usage;

} // namespace Quorix::ProcessCounters
