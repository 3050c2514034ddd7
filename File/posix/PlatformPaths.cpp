// POSIX half of the platform paths.
#include "File/PlatformPaths.h"

namespace Quorix::PlatformPaths {

char separator() {
    return '/';
}

const char* executableSuffix() {
    return "";
}

std::string defaultLogDirectory() {
    return "/var/log/quorix/";
}

} // namespace Quorix::PlatformPaths
