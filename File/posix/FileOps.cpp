// POSIX half of the file-system operations.
#include "File/FileOps.h"
#include "File/posix/Descriptor.h"

#include "File/BFile.h"
#include "File/FileUtils.h"
#include "System/StringUtils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorix::FileOps {

namespace {

// A file with none of these bits counts as read-only in getFileInfo and removeFile.
constexpr mode_t anyWrite = S_IWUSR | S_IWGRP | S_IWOTH;

DateTime::Fields fieldsOf(time_t seconds) {
    // Times before 0 or beyond INT32_MAX seconds all show as the fields of DateTime(0).
    if (seconds < 0 || seconds > INT32_MAX)
        return DateTime(0).utcFields();
    return DateTime(static_cast<std::int64_t>(seconds)).utcFields();
}

bool hasWildcard(const std::string& text) {
    return text.find_first_of("*?") != std::string::npos;
}

bool copyContent(int from, int to) {
    char buffer[65536];
    for (;;) {
        // EINTR is retried in both loops. The inner loop keeps writing until a short write has put
        // out every byte read.
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += put;
        }
    }
}

// READ_WRITE neither creates nor empties, so it fails on a missing file. The default branch serves
// READ_WRITE_APPEND and any other value.
int openFlags(int mode) {
    switch (mode) {
    case BFile::READ:
        return O_RDONLY;
    case BFile::WRITE:
        return O_WRONLY | O_CREAT | O_TRUNC;
    case BFile::APPEND:
        return O_WRONLY | O_CREAT | O_APPEND;
    case BFile::READ_WRITE:
        return O_RDWR;
    case BFile::READ_WRITE_EMPTY:
        return O_RDWR | O_CREAT | O_TRUNC;
    default:
        return O_RDWR | O_CREAT | O_APPEND;
    }
}

// The stream mode must agree with the descriptor's access for fdopen to accept it.
const char* streamMode(int mode) {
    switch (mode) {
    case BFile::READ:
        return "rb";
    case BFile::WRITE:
        return "wb";
    case BFile::APPEND:
        return "ab";
    case BFile::READ_WRITE:
    case BFile::READ_WRITE_EMPTY:
        return "r+b"; // the descriptor already emptied the file
    default:
        return "a+b";
    }
}

// For a descriptor opened without blocking: a FIFO or a device is refused, a regular file goes
// back to blocking reads.
bool keepRegularFileOnly(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return false;
    if (!S_ISREG(status.st_mode)) {
        // errno is set so callers can tell why the open was refused: EISDIR for a folder, EINVAL
        // for anything else that is not a regular file.
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

bool exists(const std::string& path) {
    if (hasWildcard(FileUtils::fileNamePart(path))) {
        FileInfo info;
        return getFileInfo(path, info);
    }
    struct stat status {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0;
}

bool getFileInfo(const std::string& path, FileInfo& info) {
    info = FileInfo();
    std::string found = path;
    const std::string name = FileUtils::fileNamePart(path);
    if (hasWildcard(name)) {
        // The first match in readdir order is taken, and that order is not defined, so with
        // several matches any one of them may be reported.
        const auto matches = listDirectory(FileUtils::directoryPart(path), name);
        if (matches.empty())
            return false;
        found = FileUtils::directoryPart(path) + matches.front().name;
    }
    struct stat status {};
    if (found.empty() || ::stat(found.c_str(), &status) != 0)
        return false;
    info.exists = true;
    char resolved[PATH_MAX];
    // realpath resolves links and relative parts; when it fails, the found path is kept as it was.
    info.fullPath = ::realpath(found.c_str(), resolved) ? resolved : found;
    const std::string shownName = FileUtils::fileNamePart(info.fullPath);
    if (S_ISDIR(status.st_mode))
        info.attributes |= FileInfo::DIRECTORY;
    if ((status.st_mode & anyWrite) == 0)
        info.attributes |= FileInfo::READ_ONLY;
    if (!shownName.empty() && shownName[0] == '.')
        info.attributes |= FileInfo::HIDDEN;
    // NORMAL is set only when no other attribute applies.
    if (info.attributes == 0)
        info.moreAttributes |= FileInfo::NORMAL;
    // stat has no creation time, so created is filled from st_ctime, the time of the last status
    // change.
    info.created = fieldsOf(status.st_ctime);
    info.accessed = fieldsOf(status.st_atime);
    info.written = fieldsOf(status.st_mtime);
    info.size = status.st_size;
    return true;
}

bool fileSize(const std::string& path, std::int64_t& size) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    size = status.st_size;
    return true;
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<unsigned> ownerWithoutFollowing(const std::string& path) {
    struct stat status {};
    // lstat reports a symbolic link's own owner, not its target's.
    if (::lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return status.st_uid;
}

bool isLink(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool renameFile(const std::string& from, const std::string& to, bool replace) {
    if (replace) {
        // On one file system, rename replaces the target in one step. Across file systems (EXDEV)
        // it falls back to a copy and an unlink, which is not atomic.
        if (::rename(from.c_str(), to.c_str()) == 0)
            return true;
        if (errno != EXDEV || !copyFile(from, to, true))
            return false;
        return ::unlink(from.c_str()) == 0;
    }
    // RENAME_NOREPLACE fails with EEXIST when the target exists. EINVAL or ENOSYS means the file
    // system or kernel does not support it.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without no-replace renames: a hard link also refuses an existing target.
    return ::link(from.c_str(), to.c_str()) == 0 && ::unlink(from.c_str()) == 0;
}

bool copyFile(const std::string& from, const std::string& to, bool overwrite) {
    // Descriptor closes both files on every return.
    const Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!source.valid() || ::fstat(source.get(), &status) != 0 || S_ISDIR(status.st_mode))
        return false;
    // Without overwrite, O_EXCL refuses any existing name, a symbolic link included. With
    // overwrite, O_NOFOLLOW refuses a link at the target. The source's permission bits apply, less
    // the umask, only when the file is created.
    const int targetFlags =
        O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_CREAT | (overwrite ? O_TRUNC : O_EXCL);
    const Descriptor target(::open(to.c_str(), targetFlags, status.st_mode & 0777));
    return target.valid() && copyContent(source.get(), target.get());
}

bool createUniqueFile(const std::string& folder, const std::string& prefix, std::string& path) {
    // Example: folder "/tmp" and prefix "q" make "/tmp/q-XXXXXX", and mkostemp replaces the six
    // X's. The file stays on disk, closed, and only its name is returned.
    std::string pattern = FileUtils::addTrailingSeparator(folder) + prefix + "-XXXXXX";
    const Descriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file.valid())
        return false;
    path = pattern;
    return true;
}

bool createDirectory(const std::string& path) {
    // An existing folder counts as success; an existing file of the same name does not.
    return ::mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && isDirectory(path));
}

bool removeDirectory(const std::string& path) {
    return ::rmdir(path.c_str()) == 0;
}

bool deleteFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool removeFile(const std::string& path, bool force) {
    struct stat status {};
    // lstat means a symbolic link is removed itself, never its target. Folders are refused.
    if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode))
        return false;
    if ((status.st_mode & anyWrite) == 0) {
        // With force, the owner's write bit is added and the other mode bits are kept before the
        // unlink.
        if (!force || ::chmod(path.c_str(), (status.st_mode & 07777) | S_IWUSR) != 0)
            return false;
    }
    return ::unlink(path.c_str()) == 0;
}

std::vector<DirectoryEntry> listDirectory(const std::string& directory,
                                          const std::string& pattern) {
    std::vector<DirectoryEntry> entries;
    const std::string folder =
        directory.empty() ? std::string() : FileUtils::addTrailingSeparator(directory);
    // An empty directory lists the current folder. The returned names carry no folder part.
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!listing)
        return entries;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!wildcardMatch(pattern, name))
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        // Some file systems leave d_type unknown, and a link is followed with stat, so a link to a
        // folder counts as a folder.
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK)
            isFolder = isDirectory(folder + name);
        entries.push_back({name, !isFolder});
    }
    ::closedir(listing);
    return entries;
}

std::string longPath(const std::string& directory) {
    return directory;
}

bool syncDirectory(const std::string& directory) {
    const Descriptor folder(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.valid() && ::fsync(folder.get()) == 0;
}

bool readWithoutFollowing(const std::string& path, std::string& text, FileOwnership& ownership,
                          std::size_t maxBytes) {
    // O_NONBLOCK keeps a FIFO from waiting for a writer, and O_NOFOLLOW fails on a link. Anything
    // that is not a regular file is refused after fstat.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    // The size is checked before reading, and the loop checks again as bytes arrive.
    if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        errno = EFBIG;
        return false;
    }
    ownership.ownerId = status.st_uid;
    ownership.modified = status.st_mtime;
    text.clear();
    char buffer[65536];
    for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(got) > maxBytes) {
            errno = EFBIG;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

std::FILE* openStream(const std::string& path, int mode, bool createExclusive, int permissions) {
    const bool readOnly = mode == BFile::READ;
    // Opening a FIFO for reading would wait for a writer: read-only opens never wait.
    int flags = openFlags(mode) | O_CLOEXEC | (readOnly ? O_NONBLOCK : O_NOFOLLOW);
    if (createExclusive)
        flags |= O_CREAT | O_EXCL;
    // permissions apply only when the call creates the file.
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    if (fd < 0)
        return nullptr;
    if (readOnly && !keepRegularFileOnly(fd)) {
        ::close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor; on failure the descriptor is closed here.
    std::FILE* stream = ::fdopen(fd, streamMode(mode));
    if (!stream) {
        ::close(fd);
        // A file this call made must not stay behind: an empty lock or reply would be left.
        if (createExclusive)
            ::unlink(path.c_str());
    }
    return stream;
}

bool handOverStream(std::FILE* stream, const std::string& account) {
    // getpwnam_r returns ERANGE while the buffer is too small, so the buffer grows 1024, 2048,
    // 4096 and so on until the entry fits.
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    const int fd = stream ? ::fileno(stream) : -1;
    // True only if the account is found, the stream has a descriptor, and both the narrowing to
    // owner read-write (0600) and the change of owner and group succeed, in that order.
    return found && fd >= 0 && ::fchmod(fd, 0600) == 0 &&
           ::fchown(fd, found->pw_uid, found->pw_gid) == 0;
}

bool syncStream(std::FILE* stream) {
    // fsync reaches only what the descriptor has; bytes still in the stream's buffer need a flush
    // first.
    return stream && ::fsync(::fileno(stream)) == 0;
}

bool truncateStream(std::FILE* stream, std::int64_t size) {
    // The flush comes first, so buffered bytes land before the size is set. A negative size is
    // refused.
    return stream && size >= 0 && std::fflush(stream) == 0 &&
           ::ftruncate(::fileno(stream), static_cast<off_t>(size)) == 0;
}

} // namespace Quorix::FileOps
