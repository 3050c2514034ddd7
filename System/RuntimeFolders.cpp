/*
 * Finds the system and per-account runtime folders from the environment or FolderCalls' defaults
 * and has FolderCalls make and check each level. One mutex guards the set of folders already
 * checked in this process and the list of folders closed to other accounts; a folder in the set is
 * returned without touching the file system again. It also turns X displays into session folder
 * names and picks an account's most recently marked session.
 */
#include "System/RuntimeFolders.h"

#include "File/PlatformPaths.h"
#include "System/FolderCalls.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

namespace Quorix::RuntimeFolders {

namespace {

std::mutex folderGuard;
std::set<std::string> checkedFolders; // a run makes and checks each folder once
// Folders closed by ensureOwnFolder, in the order met; closedFolders returns a copy.
std::vector<std::string> closed;

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* configured = std::getenv(name);
    // An empty variable counts as unset.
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

// Called with folderGuard held, which guards the closed list it appends to.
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

std::string sessionOfDisplay(const std::string& display) {
    const auto colon = display.rfind(':');
    if (colon == std::string::npos || colon + 1 >= display.size())
        return {};
    std::string host = display.substr(0, colon);
    // Runs to the screen's '.' or to the end: "host:10.0" gives "10".
    const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
    constexpr std::size_t longestNumber = 6;
    // At most six digits, so std::stoul below can neither fail nor overflow.
    if (number.empty() || number.size() > longestNumber ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return {};
    for (char& c : host)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // "unix:0" is the local display and shares "display-0" with ":0".
    if (host == "unix")
        host.clear();
    // The receivers' socket paths must stay within the system's limit.
    constexpr std::size_t longestHost = 32;
    if (host.size() > longestHost)
        return {};
    // stoul drops leading zeros: ":007" and ":7" both give "display-7"; "Build-Host:1.2" gives
    // "display-build-host-1".
    const std::string name =
        "display-" + (host.empty() ? "" : host + "-") + std::to_string(std::stoul(number));
    // A host with characters such as '_' or '/' yields no name.
    return isSessionName(name) ? name : std::string();
}

bool isSessionName(const std::string& name) {
    const std::string prefix = "display-";
    // Only lowercase letters, digits, '.' and '-' after the prefix, and no "..", so no '/' can
    // appear.
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos &&
           name.find("..") == std::string::npos;
}

std::string latestSession(unsigned userId) {
    // An account cannot have more sessions than this on one host worth looking through.
    constexpr int mostEntries = 256;
    namespace fs = std::filesystem;
    // The account owns these folders: it is listed with the account's rights, and a link in its
    // place is no folder of its.
    const AccountFileRights rights(userId);
    std::error_code error;
    const std::string root = userRoot(userId);
    // symlink_status looks at the entry itself, so a link in the root's place is refused.
    if (!fs::is_directory(fs::symlink_status(root, error)) || error)
        return {};
    fs::directory_iterator entries(root, error);
    std::string latest;
    fs::file_time_type latestTime = fs::file_time_type::min();
    int looked = 0;
    // Stops at the first listing error or after 256 entries, keeping the latest session found so
    // far.
    for (; !error && entries != fs::directory_iterator() && looked < mostEntries;
         entries.increment(error), ++looked) {
        const std::string name = entries->path().filename().string();
        std::error_code entryError;
        const auto status = fs::symlink_status(entries->path(), entryError);
        // An agent that ended took its receivers along: its session is over.
        if (!isSessionName(name) || entryError || !fs::is_directory(status) ||
            fs::is_empty(entries->path(), entryError) || entryError)
            continue;
        const auto time = fs::last_write_time(entries->path(), entryError);
        // On equal times the entry listed first stays.
        if (!entryError && time > latestTime) {
            latestTime = time;
            latest = name;
        }
    }
    return latest;
}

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
    // Root first, then the subfolder; a level that fails is not marked, so a later call tries it
    // again.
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
    // Only the final folder is remembered; its parents are checked again for each new name.
    if (checkedFolders.contains(folder))
        return folder;
    // Levels are checked top down, so a missing or foreign parent stops the walk before the child
    // is made.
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
