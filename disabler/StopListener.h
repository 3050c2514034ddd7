#pragma once

#include <cstdint>

namespace Quorix {

// Told of every process the Disabler stops and lets run again, so that someone outside the
// Disabler can let them run should the Disabler die.
class StopListener {
public:
    virtual ~StopListener() = default;
    // Told before the stop. startTime: the process's start in clock ticks since boot, which
    // tells it from a later process of the same id. False when nobody took note: the process
    // must then not be stopped.
    virtual bool stopped(int pid, std::uint64_t startTime) = 0;
    virtual void resumed(int pid) = 0;
};

} // namespace Quorix
