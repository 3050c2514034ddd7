#include "Time/Clock.h"

#include "Time/ZoneCalls.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace Quorix::Clock {

namespace {

std::mutex zoneGuard;

// Reloading reads the zone file or settings again on every call; it is needed only when TZ has
// changed.
void followZoneSetting() {
    static std::optional<std::string> applied;
    static bool initialised = false;
    const char* setting = std::getenv("TZ");
    std::optional<std::string> current;
    if (setting)
        current = setting;
    if (initialised && current == applied)
        return;
    ZoneCalls::reloadZone();
    applied = std::move(current);
    initialised = true;
}

} // namespace

std::int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t tickMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool localOffsetSeconds(std::int64_t seconds, int& offset) {
    const std::lock_guard<std::mutex> hold(zoneGuard);
    followZoneSetting();
    return ZoneCalls::offsetAt(seconds, offset);
}

} // namespace Quorix::Clock
