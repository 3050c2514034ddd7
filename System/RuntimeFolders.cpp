#include "System/RuntimeFolders.h"

#include "File/PlatformPaths.h"
#include "System/FolderCalls.h"

#include <cstdlib>
#include <mutex>
#include <set>

namespace Quorix::RuntimeFolders {

namespace {

std::mutex folderGuard;
std::set<std::string> checkedFolders; // a run makes and checks each folder once
std::vector<std::string> closed;

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* configured = std::getenv(name);
    return configured && *configured ? configured : fallback;
}

std::string below(const std::string& folder, const std::string& name) {
    return folder + PlatformPaths::separator() + name;
}

// The account's own runtime folder: on Linux the system makes it at the account's login.
std::string accountFolder(unsigned userId) {
    return below(environmentOr("QUORIX_USER_RUNTIME_ROOT", FolderCalls::defaultUsersRoot()),
                 std::to_string(userId));
}

bool ensureOwnFolder(const std::string& path) {
    switch (FolderCalls::ensureOwnFolder(path)) {
    case FolderCalls::OwnFolder::Ready:
        return true;
    case FolderCalls::OwnFolder::Closed:
        closed.push_back(path);
        return true;
    case FolderCalls::OwnFolder::Refused:
        break;
    }
    return false;
}

} // namespace

std::string systemRoot() {
    return environmentOr("QUORIX_RUNTIME_DIR", FolderCalls::defaultSystemRoot());
}

std::string userRoot(unsigned userId) {
    return below(accountFolder(userId), "quorix");
}

std::string systemFolder(const std::string& name) {
    const std::string root = systemRoot();
    const std::string folder = below(root, name);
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
    const std::string folder = below(userRoot(userId), name);
    const std::lock_guard<std::mutex> hold(folderGuard);
    if (checkedFolders.contains(folder))
        return folder;
    for (const std::string& level : {accountFolder(userId), userRoot(userId), folder})
        if (!FolderCalls::ensureUserLevel(level, userId, create))
            return {};
    checkedFolders.insert(folder);
    return folder;
}

bool ensurePrivateFolder(const std::string& path) {
    const std::lock_guard<std::mutex> hold(folderGuard);
    return ensureOwnFolder(path);
}

std::vector<std::string> closedFolders() {
    const std::lock_guard<std::mutex> hold(folderGuard);
    return closed;
}

} // namespace Quorix::RuntimeFolders
