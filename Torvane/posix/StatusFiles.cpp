#include "Torvane/StatusFiles.h"

#include "File/posix/Descriptor.h"
#include "System/StringUtils.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <pwd.h>
#include <set>
#include <sys/stat.h>

namespace Quorix {

namespace {

bool readUpTo(int fd, std::size_t limit, std::string& text) {
    text.clear();
    char buffer[65536];
    while (text.size() < limit) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

void describe(FileLook& look, const struct stat& status) {
    look.ownerId = status.st_uid;
    look.modified = status.st_mtime;
    look.size = status.st_size;
}

} // namespace

FileLook lookAtFile(const std::string& path, std::size_t maxBytes, bool tail) {
    FileLook look;
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
        look.error = errno;
        look.outcome = errno == ENOENT ? FileLook::MISSING : FileLook::FAILED;
        return look;
    }
    describe(look, entry);
    if (S_ISLNK(entry.st_mode)) {
        look.outcome = FileLook::LINK;
        return look;
    }
    if (!S_ISREG(entry.st_mode)) {
        look.outcome = FileLook::NOT_REGULAR;
        return look;
    }
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0) {
        look.error = errno;
        look.outcome = errno == ELOOP ? FileLook::LINK : FileLook::FAILED;
        return look;
    }
    // What was opened counts, not what the name showed a moment before.
    describe(look, opened);
    if (!S_ISREG(opened.st_mode)) {
        look.outcome = FileLook::NOT_REGULAR;
        return look;
    }
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    if (size > maxBytes && !tail) {
        look.outcome = FileLook::TOO_LARGE;
        return look;
    }
    // A tail starts one byte early: a cut right after a line end then loses no line.
    const bool cut = size > maxBytes;
    if (cut && ::lseek(file.get(), static_cast<off_t>(size - maxBytes - 1), SEEK_SET) < 0) {
        look.error = errno;
        return look;
    }
    if (!readUpTo(file.get(), cut ? maxBytes + 1 : maxBytes, look.text)) {
        look.error = errno;
        look.text.clear();
        return look;
    }
    if (cut) {
        const auto firstLineEnd = look.text.find('\n');
        look.text.erase(0, firstLineEnd == std::string::npos ? look.text.size() : firstLineEnd + 1);
    }
    look.outcome = FileLook::READ;
    return look;
}

bool namesInFolder(const std::string& folder, const std::string& pattern, std::size_t keep,
                   std::vector<std::string>& names, std::size_t& matched) {
    names.clear();
    matched = 0;
    DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!listing)
        return false;
    std::set<std::string> first;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !wildcardMatch(pattern, name))
            continue;
        ++matched;
        first.insert(name);
        if (first.size() > keep)
            first.erase(std::prev(first.end()));
    }
    ::closedir(listing);
    names.assign(first.begin(), first.end());
    return true;
}

std::string accountName(unsigned accountId) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(1024);
    while (::getpwuid_r(accountId, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return found ? std::string(found->pw_name) : std::to_string(accountId);
}

} // namespace Quorix
