// POSIX half of the platform paths.
#include "File/PlatformPaths.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace Quorix::PlatformPaths {

namespace {

constexpr mode_t sharedFolderMode = 01777;

// mkdir is subject to the umask, so the mode is set again on a folder we just made. A folder
// that already exists keeps the mode its owner gave it.
bool ensureSharedFolder(const std::string& path) {
    if (::mkdir(path.c_str(), sharedFolderMode) == 0)
        return ::chmod(path.c_str(), sharedFolderMode) == 0;
    struct stat info {};
    return errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

char separator() {
    return '/';
}

const char* executableSuffix() {
    return "";
}

std::string defaultLogDirectory() {
    return "/var/log/quorix/";
}

std::string runtimeDirectory() {
    const char* configured = std::getenv("QUORIX_RUNTIME_DIR");
    return configured && *configured ? configured : "/run/quorix";
}

std::string sharedRuntimeFolder(const std::string& name) {
    const std::string root = runtimeDirectory();
    const std::string folder = root + separator() + name;
    if (!ensureSharedFolder(root) || !ensureSharedFolder(folder))
        return {};
    return folder;
}

} // namespace Quorix::PlatformPaths
