// Windows half of the clock: the C run-time's time-zone rules, which follow TZ when it is set
// and the system's time-zone settings (GetTimeZoneInformation) otherwise.
#include "Time/ZoneCalls.h"

#include <ctime>

namespace Quorix::ZoneCalls {

void reloadZone() {
    ::_tzset();
}

bool offsetAt(std::int64_t seconds, int& offset) {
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

} // namespace Quorix::ZoneCalls
