// POSIX half of the named lock: flock on $QUORIX_RUNTIME_DIR/lock/NAME.
#include "System/NamedMutex.h"

#include "File/PlatformPaths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorix::NamedMutex {

namespace {

constexpr mode_t lockFileMode = 0666;

// The lock folder is shared by every account: never follow a planted link, and open an existing
// lock file without O_CREAT, which protected_regular refuses for other users' files in sticky
// folders.
int openLockFile(const std::string& path) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, lockFileMode);
        if (fd >= 0) {
            ::fchmod(fd, lockFileMode); // every account must be able to take the lock
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

} // namespace

Handle tryAcquire(const std::string& name) {
    const std::string folder = PlatformPaths::sharedRuntimeFolder("lock");
    if (folder.empty() || name.empty())
        return none;
    const int fd = openLockFile(folder + PlatformPaths::separator() + name);
    if (fd < 0)
        return none;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return none;
    }
    return fd;
}

bool release(Handle handle) {
    if (handle == none)
        return false;
    const int fd = static_cast<int>(handle);
    if (::flock(fd, LOCK_UN) != 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace Quorix::NamedMutex
