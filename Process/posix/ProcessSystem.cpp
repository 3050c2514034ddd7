// POSIX half of the process module: /proc and the account database.
#include "Process/ProcessSystem.h"

#include "Process/ProcText.h"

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

std::mutex accountGuard;
std::map<unsigned, std::string> accountNames;

// Reads a small /proc file below the process folder; /proc files report no size.
bool readText(int folder, const char* name, std::string& text, int& error) {
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    text.clear();
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            ::close(fd);
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(got));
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
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return accountNames[uid] = found ? found->pw_name : "";
}

std::optional<std::int64_t> bootSeconds() {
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
        if (*end == '\0' && pid > 0)
            ids.insert(static_cast<int>(pid));
    }
    ::closedir(folder);
    return ids;
}

OpenResult open(int pid, Handle& handle, int& error) {
    const std::string path = "/proc/" + std::to_string(pid);
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        error = errno;
        return errno == ENOENT || errno == ESRCH   ? OpenResult::Lost
               : errno == EACCES || errno == EPERM ? OpenResult::AccessDenied
                                                   : OpenResult::Failed;
    }
    // The executable link is what needs the rights over the process: probe it now.
    char probe[1];
    if (::readlinkat(folder, "exe", probe, sizeof probe) < 0 &&
        (errno == EACCES || errno == EPERM)) {
        error = errno;
        ::close(folder);
        return OpenResult::AccessDenied;
    }
    handle = folder;
    return OpenResult::Opened;
}

void close(Handle handle) {
    if (handle != none)
        ::close(static_cast<int>(handle));
}

bool executable(Handle handle, std::string& path, int& error) {
    std::vector<char> buffer(4096);
    const ssize_t length =
        ::readlinkat(static_cast<int>(handle), "exe", buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        error = length < 0 ? errno : ENAMETOOLONG;
        return false;
    }
    path = ProcText::executableOfLink(std::string(buffer.data(), static_cast<std::size_t>(length)));
    return true;
}

bool owner(Handle handle, std::string& user, unsigned& userId, int& error) {
    std::string status;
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
    Handle handle = none;
    int error = 0;
    if (open(pid, handle, error) != OpenResult::Opened)
        return std::nullopt;
    std::string status;
    const bool read = readText(static_cast<int>(handle), "status", status, error);
    close(handle);
    return read ? ProcText::realUid(status) : std::nullopt;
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
    return *boot + *ticks / ::sysconf(_SC_CLK_TCK);
}

bool readFile(Handle handle, const char* name, std::string& text) {
    int error = 0;
    return readText(static_cast<int>(handle), name, text, error);
}

void forgetAccounts() {
    std::lock_guard<std::mutex> hold(accountGuard);
    accountNames.clear();
}

} // namespace Quorix::ProcessSystem
