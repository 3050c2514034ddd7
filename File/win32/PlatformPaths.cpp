// Windows half of the platform paths.
#include "File/PlatformPaths.h"

#include <cstdlib>

namespace Quorix::PlatformPaths {

char separator() {
    return '\\';
}

const char* executableSuffix() {
    return ".exe";
}

std::string defaultLogDirectory() {
    const char* data = std::getenv("ProgramData");
    return std::string(data && *data ? data : "C:\\ProgramData") + "\\Quorix\\log\\";
}

} // namespace Quorix::PlatformPaths
