// POSIX half of the careful file looks of torvane --status.
#include "Torvane/StatusFileCalls.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorix {

namespace {

void describe(FileLook& look, const struct stat& status) {
    look.ownerId = status.st_uid;
    look.modified = status.st_mtime;
    look.size = status.st_size;
}

} // namespace

namespace StatusFileCalls {

LookedFile::LookedFile(const std::string& path, FileLook& look) {
    struct stat entry {};
    // lstat looks at the name itself, so a symbolic link is reported as LINK and never followed.
    // Only ENOENT counts as MISSING; any other error is FAILED with its errno kept.
    if (::lstat(path.c_str(), &entry) != 0) {
        look.error = errno;
        look.outcome = errno == ENOENT ? FileLook::MISSING : FileLook::FAILED;
        return;
    }
    describe(look, entry);
    if (S_ISLNK(entry.st_mode)) {
        look.outcome = FileLook::LINK;
        return;
    }
    if (!S_ISREG(entry.st_mode)) {
        look.outcome = FileLook::NOT_REGULAR;
        return;
    }
    // O_NOFOLLOW makes open fail with ELOOP if the name became a link after the lstat. O_NONBLOCK
    // keeps open from waiting on a FIFO put in its place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0) {
        look.error = errno;
        look.outcome = errno == ELOOP ? FileLook::LINK : FileLook::FAILED;
        if (fd >= 0)
            ::close(fd);
        return;
    }
    // Stored before the type check so the destructor closes it even when the opened object is
    // refused; open_ is set only for a regular file.
    handle_ = fd;
    // What was opened counts, not what the name showed a moment before.
    describe(look, opened);
    if (!S_ISREG(opened.st_mode)) {
        look.outcome = FileLook::NOT_REGULAR;
        return;
    }
    open_ = true;
}

LookedFile::~LookedFile() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

int LookedFile::seekTo(std::uint64_t offset) {
    return ::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
}

long long LookedFile::readSome(char* buffer, std::size_t size, int& error) {
    for (;;) {
        // A read cut short by a signal is retried. A result of 0 means end of file, and -1 comes
        // with the errno in error.
        const ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
        if (got >= 0)
            return got;
        if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
}

bool eachName(const std::string& folder, const std::function<void(const std::string&)>& each) {
    // An empty folder name lists the current folder. When opendir fails, false is returned with
    // errno as opendir left it.
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!listing)
        return false;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            each(name);
    }
    ::closedir(listing);
    return true;
}

} // namespace StatusFileCalls

std::string accountName(unsigned accountId) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(1024);
    // getpwuid_r answers ERANGE while the buffer is too small, so the buffer is doubled from 1024
    // bytes until the entry fits. An unknown id or any other error yields the number as text.
    while (::getpwuid_r(accountId, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return found ? std::string(found->pw_name) : std::to_string(accountId);
}

} // namespace Quorix
