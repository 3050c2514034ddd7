// POSIX half of the runtime folders.
#include "System/RuntimeFolders.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorix::RuntimeFolders {

namespace {

constexpr mode_t systemFolderMode = 0755;
constexpr mode_t userFolderMode = 0700;
constexpr mode_t othersWrite = S_IWGRP | S_IWOTH;

std::mutex folderGuard;
std::set<std::string> checkedFolders; // a run makes and checks each folder once
std::vector<std::string> closed;

std::string environmentOr(const char* name, const char* fallback) {
    const char* configured = std::getenv(name);
    return configured && *configured ? configured : fallback;
}

// mkdir is subject to the umask, so a folder we just made gets its mode again.
bool makeFolder(const std::string& path, mode_t mode) {
    return ::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0;
}

bool ensureOwnFolder(const std::string& path) {
    if (makeFolder(path, systemFolderMode))
        return true;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return false;
    if ((info.st_mode & othersWrite) == 0)
        return true;
    if (::chmod(path.c_str(), systemFolderMode) != 0)
        return false;
    closed.push_back(path);
    return true;
}

bool isPrivateTo(const std::string& path, unsigned userId) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           (info.st_uid == userId || info.st_uid == 0) && (info.st_mode & othersWrite) == 0;
}

// A folder made for another account (root standing in for its agent) is that account's.
bool ensureUserLevel(const std::string& path, unsigned userId, bool create) {
    if (create && ::mkdir(path.c_str(), userFolderMode) == 0) {
        ::chmod(path.c_str(), userFolderMode);
        if (userId != ::geteuid())
            ::lchown(path.c_str(), userId, static_cast<gid_t>(-1));
    }
    return isPrivateTo(path, userId);
}

} // namespace

std::string systemRoot() {
    return environmentOr("QUORIX_RUNTIME_DIR", "/run/quorix");
}

// The account's own runtime folder, which the system makes at its login.
std::string accountFolder(unsigned userId) {
    return environmentOr("QUORIX_USER_RUNTIME_ROOT", "/run/user") + "/" + std::to_string(userId);
}

std::string userRoot(unsigned userId) {
    return accountFolder(userId) + "/quorix";
}

std::string defaultStateDirectory() {
    return "/var/lib/quorix";
}

std::string systemFolder(const std::string& name) {
    const std::string root = systemRoot();
    const std::string folder = root + "/" + name;
    const std::lock_guard<std::mutex> hold(folderGuard);
    for (const std::string& level : {root, folder}) {
        if (checkedFolders.contains(level))
            continue;
        if (!ensureOwnFolder(level))
            return {};
        checkedFolders.insert(level);
    }
    return folder;
}

std::string userFolder(unsigned userId, const std::string& name, bool create) {
    const std::string folder = userRoot(userId) + "/" + name;
    const std::lock_guard<std::mutex> hold(folderGuard);
    if (checkedFolders.contains(folder))
        return folder;
    for (const std::string& level : {accountFolder(userId), userRoot(userId), folder})
        if (!ensureUserLevel(level, userId, create))
            return {};
    checkedFolders.insert(folder);
    return folder;
}

std::string privateTemporaryFolder(bool& made) {
    made = false;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime && *runtime == '/' && ::lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return runtime;
    // A fresh folder each time: a fixed name in a shared folder could be taken by another
    // account first.
    std::string parent = environmentOr("TMPDIR", "/tmp");
    if (parent.front() != '/')
        parent = "/tmp";
    std::string folder = parent + "/quorix-" + std::to_string(::geteuid()) + "-XXXXXX";
    if (!::mkdtemp(folder.data()))
        return {};
    made = true;
    return folder;
}

bool ensurePrivateFolder(const std::string& path) {
    const std::lock_guard<std::mutex> hold(folderGuard);
    return ensureOwnFolder(path);
}

bool canBePrivateFolder(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) && (info.st_uid == ::geteuid() || info.st_uid == 0);
    if (errno != ENOENT)
        return false;
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    parent = parent.substr(0, parent.find_last_of('/') + 1);
    return !parent.empty() && ::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> closedFolders() {
    const std::lock_guard<std::mutex> hold(folderGuard);
    return closed;
}

// The file-system uid is the thread's own, so other threads keep root's rights meanwhile.
AccountFileRights::AccountFileRights(std::optional<unsigned> userId)
    : taken_(userId && *userId != ::geteuid()) {
    if (taken_)
        ::setfsuid(*userId);
}

AccountFileRights::~AccountFileRights() {
    if (taken_)
        ::setfsuid(::geteuid());
}

} // namespace Quorix::RuntimeFolders
