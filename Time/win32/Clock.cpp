// Windows half of the clock: the C run-time's time-zone rules, which follow TZ when it is set
// and the system's time-zone settings (GetTimeZoneInformation) otherwise.
#include "Time/Clock.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace Quorix::Clock {

namespace {

// _tzset reads TZ or the system settings again; needed only when TZ has changed.
void followZoneSetting() {
    static std::optional<std::string> applied;
    static bool initialised = false;
    const char* setting = std::getenv("TZ");
    std::optional<std::string> current;
    if (setting)
        current = setting;
    if (initialised && current == applied)
        return;
    ::_tzset();
    applied = std::move(current);
    initialised = true;
}

} // namespace

bool localOffsetSeconds(std::int64_t seconds, int& offset) {
    // The run-time library keeps one zone state for the process.
    static std::mutex guard;
    const std::lock_guard<std::mutex> hold(guard);
    followZoneSetting();
    const __time64_t moment = seconds;
    std::tm local{};
    std::tm utc{};
    if (::_localtime64_s(&local, &moment) != 0 || ::_gmtime64_s(&utc, &moment) != 0)
        return false;
    // The difference of the two broken-down forms, read as if both were UTC.
    utc.tm_isdst = 0;
    local.tm_isdst = 0;
    offset = static_cast<int>(::_mkgmtime64(&local) - ::_mkgmtime64(&utc));
    return true;
}

} // namespace Quorix::Clock
