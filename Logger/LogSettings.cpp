/*
 * Keeps the process-wide debug level, severity threshold and time mode in relaxed atomics, so any
 * thread can read or set them without a lock. The two threshold setters ignore values outside
 * 0..5, while the time mode is stored as given.
 */
#include "Logger/LogSettings.h"

#include <atomic>

namespace Quorix {

namespace {
// Starts at 5, so every debug line passes until a level is set.
std::atomic<int> currentDebugLevel{5};
std::atomic<int> currentSeverityThreshold{NOTICE};
std::atomic<int> currentTimeMode{TIME_LOCAL};

// Both bounds are inclusive: setDebugLevel(7) or setDebugLevel(-1) leaves the current level
// unchanged.
bool inRange(int value) {
    return value >= 0 && value <= 5;
}
} // namespace

void setDebugLevel(int level) {
    if (inRange(level))
        currentDebugLevel.store(level, std::memory_order_relaxed);
}

int debugLevel() {
    return currentDebugLevel.load(std::memory_order_relaxed);
}

void setSeverityThreshold(int threshold) {
    if (inRange(threshold))
        currentSeverityThreshold.store(threshold, std::memory_order_relaxed);
}

int severityThreshold() {
    return currentSeverityThreshold.load(std::memory_order_relaxed);
}

void setTimeMode(int mode) {
    currentTimeMode.store(mode, std::memory_order_relaxed);
}

int timeMode() {
    return currentTimeMode.load(std::memory_order_relaxed);
}

} // namespace Quorix
