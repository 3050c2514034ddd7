// POSIX half of the process module: /proc and the account database.
#include "Process/ProcessSystem.h"

#include "Process/ProcText.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace Quorix::ProcessSystem {

namespace {

// Account names by uid, kept until forgetAccounts; the mutex serialises every lookup and every
// clear.
std::mutex accountGuard;
std::map<unsigned, std::string> accountNames;

// Reads a small /proc file below the process folder; /proc files report no size. Such a file
// hands over its whole text in one read when it fits: a short read is its end.
bool readText(int folder, const char* name, std::string& text, int& error) {
    // openat relative to the folder descriptor binds the read to that process's folder. ownerId
    // instead passes AT_FDCWD with a full path, which reads by path.
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    text.clear();
    char buffer[4096];
    // EINTR restarts the read; any other failure closes the descriptor and returns errno. A read
    // that fills all 4096 bytes is followed by another, so a 5000-byte file arrives as 4096 and
    // then 904 bytes.
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            ::close(fd);
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < sizeof buffer)
            break;
    }
    ::close(fd);
    return true;
}

std::string accountName(unsigned uid) {
    std::lock_guard<std::mutex> hold(accountGuard);
    const auto known = accountNames.find(uid);
    if (known != accountNames.end())
        return known->second;
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r answers ERANGE while the buffer is too small for the entry, so the buffer doubles
    // from 1024 bytes until the entry fits. Any other result ends the loop, and when no entry was
    // found the name is empty.
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // The empty name is cached too, so a uid without an account is looked up only once per run.
    return accountNames[uid] = found ? found->pw_name : "";
}

std::optional<std::int64_t> bootSeconds() {
    // Computed on the first call and kept for the program's life, failure included: if /proc/stat
    // cannot be read then, every later startTime returns nothing.
    static const std::optional<std::int64_t> boot = [] {
        int error = 0;
        std::string text;
        const int root = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool read = root >= 0 && readText(root, "stat", text, error);
        if (root >= 0)
            ::close(root);
        return read ? ProcText::bootTime(text) : std::nullopt;
    }();
    return boot;
}

} // namespace

std::set<int> listIds() {
    std::set<int> ids;
    DIR* folder = ::opendir("/proc");
    if (!folder)
        return ids;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are wholly a positive decimal number count. strtol stops at the first
        // other character, so for self or . the end pointer does not reach the terminator.
        if (*end == '\0' && pid > 0)
            ids.insert(static_cast<int>(pid));
    }
    ::closedir(folder);
    return ids;
}

OpenResult open(int pid, Handle& handle, std::string& executable, int& error) {
    executable.clear();
    const std::string path = "/proc/" + std::to_string(pid);
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        error = errno;
        // ENOENT or ESRCH means the folder is gone with its process; EACCES or EPERM means no
        // rights; anything else is Failed.
        return errno == ENOENT || errno == ESRCH   ? OpenResult::Lost
               : errno == EACCES || errno == EPERM ? OpenResult::AccessDenied
                                                   : OpenResult::Failed;
    }
    char target[4096];
    // readlinkat adds no terminator and returns the byte count. A count equal to the buffer size
    // may mean a cut path, which is handled below.
    const ssize_t length = ::readlinkat(folder, "exe", target, sizeof target);
    if (length < 0 && (errno == EACCES || errno == EPERM)) {
        error = errno;
        ::close(folder);
        return OpenResult::AccessDenied;
    }
    // An ended process that its parent has not yet reaped has no executable: it is gone.
    std::string stat;
    int statError = 0;
    // ENOENT on the link counts as ended only when stat is unreadable or shows state Z. With stat
    // readable and any other state, the process is opened without an executable, as for a kernel
    // thread.
    if (length < 0 && errno == ENOENT &&
        (!readText(folder, "stat", stat, statError) || ProcText::state(stat) == 'Z')) {
        error = ENOENT;
        ::close(folder);
        return OpenResult::Lost;
    }
    // Opened is returned even when the link could not be read: executable then stays empty and
    // error holds the reason, ENAMETOOLONG when the path filled all 4096 bytes.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof target)
        error = length < 0 ? errno : ENAMETOOLONG;
    else
        executable =
            ProcText::executableOfLink(std::string(target, static_cast<std::size_t>(length)));
    // The folder descriptor becomes the handle and stays open until close.
    handle = folder;
    return OpenResult::Opened;
}

void close(Handle handle) {
    if (handle != none)
        ::close(static_cast<int>(handle));
}

bool owner(Handle handle, std::string& user, unsigned& userId, int& error) {
    std::string status;
    // Reads through the handle's folder, so the uid belongs to the opened process even if its pid
    // has been reused.
    if (!readText(static_cast<int>(handle), "status", status, error))
        return false;
    const auto uid = ProcText::realUid(status);
    if (!uid) {
        error = EINVAL;
        return false;
    }
    userId = *uid;
    user = accountName(*uid);
    return true;
}

std::optional<unsigned> ownerId(int pid) {
    std::string status;
    int error = 0;
    // Opens the status file by path on each call, so a reused pid gives the new process's uid.
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    return readText(AT_FDCWD, path.c_str(), status, error) ? ProcText::realUid(status)
                                                           : std::nullopt;
}

std::optional<std::string> environmentValue(int pid, const std::string& name) {
    // The process's owner may make its environment as big as the system allows.
    constexpr std::size_t cap = 256 * 1024;
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // Read as far as the variable's entry: it is usually among the first.
    std::string text;
    std::optional<std::string> value;
    char buffer[16 * 1024];
    // Each chunk re-parses all the text read so far, so an entry cut at a chunk boundary is found
    // once the next chunk completes it. The loop stops at the value, end of file, a read error or
    // the cap: with 16 KiB chunks the 256 KiB cap allows at most 16 reads.
    while (!value && text.size() < cap) {
        // The read size shrinks near the cap, so the text never grows past cap bytes.
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, cap - text.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        value = ProcText::environmentValue(text, name);
    }
    ::close(fd);
    return value;
}

std::optional<std::int64_t> startTime(Handle handle) {
    std::string stat;
    int error = 0;
    const auto boot = bootSeconds();
    if (!boot || !readText(static_cast<int>(handle), "stat", stat, error))
        return std::nullopt;
    const auto ticks = ProcText::startTicks(stat);
    if (!ticks)
        return std::nullopt;
    // Integer division drops the part seconds: with boot at 1000, 250 ticks and 100 ticks per
    // second, the result is 1000 + 2 = 1002.
    return *boot + *ticks / ::sysconf(_SC_CLK_TCK);
}

bool readFile(Handle handle, const char* name, std::string& text) {
    int error = 0;
    // The error number is dropped; callers see only success or failure.
    return readText(static_cast<int>(handle), name, text, error);
}

void forgetAccounts() {
    std::lock_guard<std::mutex> hold(accountGuard);
    accountNames.clear();
}

} // namespace Quorix::ProcessSystem
