// POSIX half of the clock: time-zone rules from the C library.
#include "Time/Clock.h"

#include <chrono>
#include <ctime>

namespace Quorix::Clock {

std::int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t tickMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool localOffsetSeconds(std::int64_t seconds, int& offset) {
    ::tzset(); // cheap when TZ is unchanged, and follows a TZ changed at run time
    const std::time_t moment = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&moment, &local))
        return false;
    offset = static_cast<int>(local.tm_gmtoff);
    return true;
}

} // namespace Quorix::Clock
