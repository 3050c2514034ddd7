// POSIX half of the inventory: uname, the resolver and the user and group databases.
#include "System/InventoryOps.h"

#include <algorithm>
#include <arpa/inet.h>
#include <grp.h>
#include <mutex>
#include <netdb.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace Quorix::InventoryOps {

namespace {

// getgrent and getpwent walk a process-wide cursor.
std::mutex databaseGuard;

std::string rawHostName() {
    // One byte is held back from gethostname and the array starts zeroed, so the name stays
    // NUL-terminated even if it is cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace

// Maps the uname machine name; any other machine gives "unknown".
std::string architectureName(const std::string& machine) {
    if (machine == "x86_64")
        return "amd64";
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686")
        return "i386";
    if (machine == "aarch64" || machine == "arm64")
        return "arm64";
    return "unknown";
}

std::string operatingSystemName(const std::string& system, const std::string& release) {
    // "6.1.0-26-amd64" gives "6.1": the major and minor numbers only.
    const auto firstDot = release.find('.');
    // For "6.1.0-26-amd64" the dot is at 1 and the first non-digit after it is at 3, giving "6.1".
    // A release with no dot, or with only digits after the dot, is kept whole.
    const auto minorEnd = firstDot == std::string::npos
                              ? std::string::npos
                              : release.find_first_not_of("0123456789", firstDot + 1);
    return system + " " + release.substr(0, minorEnd);
}

void getSystemInfo(std::string& domain, std::string& computerName, std::string& architecture,
                   std::string& operatingSystem) {
    computerName = shortHostName(rawHostName());
    // The domain is given the same short name as the computer.
    domain = computerName;
    struct utsname system {};
    if (::uname(&system) == 0) {
        architecture = architectureName(system.machine);
        operatingSystem = operatingSystemName(system.sysname, system.release);
    } else {
        architecture = "unknown";
        operatingSystem = "unknown";
    }
}

bool getIpAddresses(std::vector<std::string>& addresses) {
    const std::string host = rawHostName();
    if (host.empty())
        return false;
    addrinfo hints{};
    // Only IPv4 is asked for. The SOCK_STREAM hint keeps each address from coming back once per
    // socket type. Addresses are appended to what the vector already holds.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return false;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            addresses.push_back(text);
    }
    ::freeaddrinfo(found);
    return true;
}

std::string getUserName() {
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns ERANGE when the buffer is too small for the entry's strings, so the
    // buffer doubles until it fits; any other failure leaves found null and gives "<error>".
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return found ? found->pw_name : "<error>";
}

unsigned getUserId() {
    return ::geteuid();
}

std::optional<unsigned> getUserIdOf(const std::string& account) {
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // An unknown account, or a look-up failure, gives nothing.
    return found ? std::optional<unsigned>(found->pw_uid) : std::nullopt;
}

std::vector<std::string> getLocalGroups() {
    std::lock_guard<std::mutex> hold(databaseGuard);
    std::vector<std::string> groups;
    ::setgrent();
    while (const group* entry = ::getgrent())
        groups.push_back(entry->gr_name);
    ::endgrent();
    return groups;
}

std::vector<std::string> getLocalGroupMembers(const std::string& groupName) {
    std::vector<std::string> members;
    if (groupName.empty())
        return members;
    std::lock_guard<std::mutex> hold(databaseGuard);
    // getgrnam may return storage that later database calls overwrite, so the gid and member names
    // are copied out before the getpwent walk.
    const group* entry = ::getgrnam(groupName.c_str());
    if (!entry)
        return members;
    const gid_t id = entry->gr_gid;
    for (char** member = entry->gr_mem; member && *member; ++member)
        members.push_back(*member);
    ::setpwent();
    // Adds accounts whose primary group is this one and that the group's list does not already
    // name, each name once.
    while (const passwd* account = ::getpwent())
        if (account->pw_gid == id &&
            std::find(members.begin(), members.end(), account->pw_name) == members.end())
            members.push_back(account->pw_name);
    ::endpwent();
    return members;
}

// The groups of the account (its primary group and those that list it) in one look-up, then
// named in the order of the group database.
std::vector<std::string> getGroupsOfUser(const std::string& user) {
    if (user.empty())
        return {getUserName()};
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* account = nullptr;
    while (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &account) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!account)
        return {};
    std::vector<gid_t> ids(64);
    int count = static_cast<int>(ids.size());
    // getgrouplist returns -1 when the array is too small and sets count to the number needed, so
    // the array grows to that plus 64 and the call is retried.
    while (::getgrouplist(user.c_str(), account->pw_gid, ids.data(), &count) < 0) {
        ids.resize(static_cast<std::size_t>(count) + 64);
        count = static_cast<int>(ids.size());
    }
    // Shrinks to the number of groups actually returned.
    ids.resize(static_cast<std::size_t>(count));
    std::vector<std::string> groups;
    // Only the getgrent walk needs the lock; the earlier look-ups use the reentrant calls.
    std::lock_guard<std::mutex> hold(databaseGuard);
    ::setgrent();
    while (const group* found = ::getgrent())
        if (std::find(ids.begin(), ids.end(), found->gr_gid) != ids.end())
            groups.push_back(found->gr_name);
    ::endgrent();
    return groups;
}

} // namespace Quorix::InventoryOps
