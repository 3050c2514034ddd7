// POSIX half of the runtime folders.
#include "System/RuntimeFolders.h"
#include "System/FolderCalls.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorix {

namespace {

constexpr mode_t systemFolderMode = 0755;
constexpr mode_t userFolderMode = 0700;
constexpr mode_t othersWrite = S_IWGRP | S_IWOTH;

// mkdir is subject to the umask, so a folder we just made gets its mode again.
bool makeFolder(const std::string& path, mode_t mode) {
    return ::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0;
}

bool isPrivateTo(const std::string& path, unsigned userId) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           (info.st_uid == userId || info.st_uid == 0) && (info.st_mode & othersWrite) == 0;
}

} // namespace

namespace FolderCalls {

std::string defaultSystemRoot() {
    return "/run/quorix";
}

std::string defaultUsersRoot() {
    return "/run/user";
}

OwnFolder ensureOwnFolder(const std::string& path) {
    if (makeFolder(path, systemFolderMode))
        return OwnFolder::Ready;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return OwnFolder::Refused;
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return OwnFolder::Refused;
    if ((info.st_mode & othersWrite) == 0)
        return OwnFolder::Ready;
    return ::chmod(path.c_str(), systemFolderMode) == 0 ? OwnFolder::Closed : OwnFolder::Refused;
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

} // namespace FolderCalls

namespace RuntimeFolders {

std::string defaultStateDirectory() {
    return "/var/lib/quorix";
}

std::string userStateFolder() {
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || *home != '/') {
            const passwd* account = ::getpwuid(::geteuid());
            home = account ? account->pw_dir : nullptr;
        }
        if (!home || *home != '/')
            return {};
        base = std::string(home) + "/.local/state";
    }
    const std::string folder = base + "/quorix";
    // Each missing level, as the base directory rules ask for the state folder.
    for (std::size_t end = base.find('/', 1); end != std::string::npos;
         end = folder.find('/', end + 1))
        if (::mkdir(folder.substr(0, end).c_str(), userFolderMode) == 0)
            ::chmod(folder.substr(0, end).c_str(), userFolderMode);
    if (::mkdir(folder.c_str(), userFolderMode) == 0)
        ::chmod(folder.c_str(), userFolderMode);
    return isPrivateTo(folder, ::geteuid()) ? folder : std::string();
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
    const char* temporary = std::getenv("TMPDIR");
    const std::string parent = temporary && *temporary == '/' ? temporary : "/tmp";
    std::string folder = parent + "/quorix-" + std::to_string(::geteuid()) + "-XXXXXX";
    if (!::mkdtemp(folder.data()))
        return {};
    made = true;
    return folder;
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

} // namespace RuntimeFolders

} // namespace Quorix
