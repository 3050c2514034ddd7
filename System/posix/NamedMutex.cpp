// POSIX half of the named lock: flock on a lock file in a runtime folder.
#include "System/NamedMutex.h"

#include "System/RuntimeFolders.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorix::NamedMutex {

namespace {

constexpr mode_t lockFileMode = 0600;
// A holder that removes the file as it leaves sends a waiter back to the name; more than a few
// rounds means someone keeps swapping the file.
constexpr int openRounds = 8;

std::string pathOf(const std::string& name, std::optional<unsigned> userId) {
    // The account's own agents make its folder; others only use it.
    const std::string folder =
        userId ? RuntimeFolders::userFolder(*userId, "lock", *userId == ::geteuid())
               : RuntimeFolders::systemFolder("lock");
    if (folder.empty() || name.empty())
        return {};
    return folder + "/" + name;
}

bool ownedAsExpected(const struct stat& info, std::optional<unsigned> userId) {
    return info.st_uid == ::geteuid() || (userId && info.st_uid == *userId);
}

bool fitForLock(const struct stat& info, std::optional<unsigned> userId) {
    return S_ISREG(info.st_mode) && (info.st_mode & 07777) == lockFileMode &&
           ownedAsExpected(info, userId);
}

// Anything else at the name is removed: a file, link or folder another account planted while an
// older installation left the folder open to everyone, or a file of a looser mode, which that
// account may have opened then and still hold (flock needs only a read descriptor).
int openExisting(const std::string& path, std::optional<unsigned> userId) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return -1;
    if (fitForLock(info, userId)) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 || (::fstat(fd, &info) == 0 && fitForLock(info, userId)))
            return fd;
        ::close(fd);
    }
    std::remove(path.c_str());
    errno = ENOENT;
    return -1;
}

// Made under the rights of the folder's account, the file is that account's.
int openLockFile(const std::string& path, std::optional<unsigned> userId) {
    int fd = openExisting(path, userId);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, lockFileMode);
    if (fd < 0)
        return errno == EEXIST ? openExisting(path, userId) : -1;
    ::fchmod(fd, lockFileMode);
    return fd;
}

// The locked file is still the one at the path: no holder removed it in between.
bool stillAtPath(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

Handle tryAcquire(const std::string& name, std::optional<unsigned> userId) {
    const std::string path = pathOf(name, userId);
    if (path.empty())
        return none;
    const RuntimeFolders::AccountFileRights rights(userId);
    for (int round = 0; round < openRounds; ++round) {
        const int fd = openLockFile(path, userId);
        if (fd < 0)
            return none;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return none;
        }
        if (stillAtPath(fd, path))
            return fd;
        ::close(fd);
    }
    return none;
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

bool releaseAndRemove(Handle handle, const std::string& name, std::optional<unsigned> userId) {
    if (handle == none)
        return false;
    const std::string path = pathOf(name, userId);
    const RuntimeFolders::AccountFileRights rights(userId);
    if (!path.empty() && stillAtPath(static_cast<int>(handle), path))
        ::unlink(path.c_str());
    return release(handle);
}

} // namespace Quorix::NamedMutex
