// POSIX half of the clock: time-zone rules from the C library.
#include "Time/Clock.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace Quorix::Clock {

namespace {

// tzset looks at the zone file again on every call; it is needed only when TZ has changed.
void followZoneSetting() {
    static std::mutex guard;
    static std::optional<std::string> applied;
    static bool initialised = false;
    const std::lock_guard<std::mutex> hold(guard);
    const char* setting = std::getenv("TZ");
    std::optional<std::string> current;
    if (setting)
        current = setting;
    if (initialised && current == applied)
        return;
    ::tzset();
    applied = std::move(current);
    initialised = true;
}

} // namespace

bool localOffsetSeconds(std::int64_t seconds, int& offset) {
    followZoneSetting();
    const std::time_t moment = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&moment, &local))
        return false;
    offset = static_cast<int>(local.tm_gmtoff);
    return true;
}

} // namespace Quorix::Clock
