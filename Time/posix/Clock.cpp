// POSIX half of the clock: time-zone rules from the C library.
#include "Time/ZoneCalls.h"

#include <ctime>

namespace Quorix::ZoneCalls {

void reloadZone() {
    ::tzset();
}

bool offsetAt(std::int64_t seconds, int& offset) {
    const std::time_t moment = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&moment, &local))
        return false;
    offset = static_cast<int>(local.tm_gmtoff);
    return true;
}

} // namespace Quorix::ZoneCalls
