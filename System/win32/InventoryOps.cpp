// Windows half of the inventory: the computer name, Windows Sockets, the account's token and the
// network-management functions for local groups.
#include "System/InventoryOps.h"

#include "System/win32/WinSupport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <lm.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace Quorix::InventoryOps {

namespace {

// Starts Windows Sockets 2.2 on the first call only; the static is initialised once in a
// thread-safe way, and a failure is remembered and never retried.
bool startSockets() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

std::string narrow(const wchar_t* text) {
    if (!text || !*text)
        return {};
    // The first call only asks for the size in bytes, including the terminating NUL.
    const int size = ::WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // Holds at least one byte, so data() can be written even when the size is 0 because the
    // conversion failed.
    std::string result(static_cast<std::size_t>(std::max(size, 1)), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text, -1, result.data(), size, nullptr, nullptr);
    // Cuts at the first NUL, which drops the converted terminator; after a failed conversion the
    // buffer is all zeros, so the result is empty.
    result.resize(std::strlen(result.c_str()));
    return result;
}

std::wstring widen(const std::string& text) {
    // The same two-pass conversion as narrow, in the other direction; an empty input converts to
    // just the terminator, so the result is empty.
    const int size = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(std::max(size, 1)), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, result.data(), size);
    result.resize(std::wcslen(result.c_str()));
    return result;
}

// Gives the name Windows Sockets reports, or an empty string when sockets cannot start or the call
// fails.
std::string rawHostName() {
    if (!startSockets())
        return {};
    char name[256] = {};
    // One byte is held back, so the zeroed buffer still ends in NUL even when the name fills the
    // rest.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// The version the system really runs: GetVersionEx answers what the program's manifest claims.
bool systemVersion(DWORD& major, DWORD& minor) {
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    // RtlGetVersion is looked up at run time; if the module or the export is missing, the function
    // returns false and leaves major and minor unchanged.
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    const auto get = ntdll ? reinterpret_cast<RtlGetVersion>(
                                 reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                           : nullptr;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    // Any non-zero status from RtlGetVersion counts as a failure.
    if (!get || get(&version) != 0)
        return false;
    major = version.dwMajorVersion;
    minor = version.dwMinorVersion;
    return true;
}

} // namespace

// Maps the decimal number of a processor architecture, as getSystemInfo passes it, to a name; a
// number that is not in the table, such as "5", gives "error".
std::string architectureName(const std::string& machine) {
    static const std::pair<const char*, const char*> names[] = {
        {"0", "i386"},           {"1", "mips"},   {"2", "alpha"},
        {"3", "powerpc"},        {"6", "ia64"},   {"9", "amd64"},
        {"10", "ia32_on_win64"}, {"12", "arm64"}, {"65535", "unknown"}};
    for (const auto& [number, name] : names)
        if (machine == number)
            return name;
    return "error";
}

std::string operatingSystemName(const std::string& system, const std::string& release) {
    // Splits at the first dot only, so "5.1.2600" has the minor "1.2600", matches no case and
    // gives "Windows 5 1.2600"; with no dot the minor is "0".
    const auto dot = release.find('.');
    const std::string major = release.substr(0, dot);
    const std::string minor = dot == std::string::npos ? "0" : release.substr(dot + 1);
    std::string name;
    // The order of the tests matters: major 6 with minor 1 is checked before the catch-all for
    // major 6, so "6.2" gives "Server_Longhorn" and "10.0" gives "10 0".
    if (major == "3" || major == "4")
        name = "NT " + major + "." + minor;
    else if (major == "5" && minor == "0")
        name = "2000";
    else if (major == "5" && minor == "1")
        name = "XP";
    else if (major == "5" && minor == "2")
        name = "Server 2003";
    else if (major == "6" && minor == "1")
        name = "Vista";
    else if (major == "6")
        name = "Server_Longhorn";
    else
        name = major + " " + minor;
    return system + " " + name;
}

void getSystemInfo(std::string& domain, std::string& computerName, std::string& architecture,
                   std::string& operatingSystem) {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    // On input, size counts characters including the NUL; when GetComputerNameA fails, the name
    // falls back to shortHostName of the sockets host name.
    computerName = ::GetComputerNameA(name, &size) ? name : shortHostName(rawHostName());
    // The domain starts as the computer name; only a non-empty workgroup or domain name replaces
    // it, cut to 200 characters.
    domain = computerName;
    WKSTA_INFO_100* workstation = nullptr;
    if (::NetWkstaGetInfo(nullptr, 100, reinterpret_cast<BYTE**>(&workstation)) == NERR_Success &&
        workstation) {
        const std::string group = narrow(workstation->wki100_langroup);
        if (!group.empty())
            domain = group.substr(0, 200);
    }
    // The buffer is freed whenever one was returned, even when the call failed.
    if (workstation)
        ::NetApiBufferFree(workstation);
    SYSTEM_INFO processor{};
    ::GetNativeSystemInfo(&processor);
    // GetNativeSystemInfo reports the machine's own architecture, including for a 32-bit process
    // on 64-bit Windows.
    architecture = architectureName(std::to_string(processor.wProcessorArchitecture));
    DWORD major = 0;
    DWORD minor = 0;
    operatingSystem =
        systemVersion(major, minor)
            ? operatingSystemName("Windows", std::to_string(major) + "." + std::to_string(minor))
            : "unknown";
}

// Appends to addresses without clearing them first; returns false when there is no host name or
// the name cannot be resolved, and true otherwise, even if nothing was added.
bool getIpAddresses(std::vector<std::string>& addresses) {
    const std::string host = rawHostName();
    if (host.empty())
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Asking for one socket type keeps each address to one entry, instead of one entry per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return false;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        auto* address = reinterpret_cast<sockaddr_in*>(entry->ai_addr);
        // An address that inet_ntop cannot format is skipped.
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            addresses.push_back(text);
    }
    ::freeaddrinfo(found);
    return true;
}

std::string getUserName() {
    // Starts with 20 bytes and grows to the size GetUserNameA reports; any other failure, or a
    // reported size that would not grow the buffer, ends the loop with "<error>".
    std::string buffer(20, '\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    while (!::GetUserNameA(buffer.data(), &size)) {
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= buffer.size())
            return "<error>";
        buffer.assign(size, '\0');
    }
    // The reported size counts the NUL, so cutting at the first NUL leaves only the name.
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// Returns ~0U when the token cannot be opened or read; otherwise returns userIdOfSid of the
// token's user, which is 0 for SYSTEM and the Administrators.
unsigned getUserId() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return ~0U;
    const std::string user = Win::tokenUserSid(token);
    ::CloseHandle(token);
    // The buffer holds a TOKEN_USER whose Sid points into that same buffer, so user must stay
    // alive during the call.
    return user.empty()
               ? ~0U
               : Win::userIdOfSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

std::optional<unsigned> getUserIdOf(const std::string& account) {
    if (account.empty())
        return std::nullopt;
    // SECURITY_MAX_SID_SIZE is large enough for any SID, so no retry with a larger buffer is
    // needed.
    std::string sid(SECURITY_MAX_SID_SIZE, '\0');
    DWORD sidSize = static_cast<DWORD>(sid.size());
    char domain[256] = {};
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use{};
    if (!::LookupAccountNameA(nullptr, account.c_str(), sid.data(), &sidSize, domain, &domainSize,
                              &use) ||
        use != SidTypeUser)
        return std::nullopt;
    // Windows finds names in any case; the name must be the account's own.
    char name[256] = {};
    DWORD nameSize = sizeof name;
    // The first lookup changed domainSize, so it has to be reset before it is used again.
    domainSize = sizeof domain;
    if (!::LookupAccountSidA(nullptr, sid.data(), name, &nameSize, domain, &domainSize, &use) ||
        account != name)
        return std::nullopt;
    // Uses the SID that the first lookup wrote into sid.
    return Win::userIdOfSid(sid.data());
}

// Pages through NetLocalGroupEnum with resume until the status is no longer ERROR_MORE_DATA; any
// final status other than success discards what was gathered, so a failure looks the same as
// having no groups.
std::vector<std::string> getLocalGroups() {
    std::vector<std::string> groups;
    DWORD_PTR resume = 0;
    NET_API_STATUS status;
    do {
        LOCALGROUP_INFO_0* entries = nullptr;
        DWORD read = 0;
        DWORD total = 0;
        status = ::NetLocalGroupEnum(nullptr, 0, reinterpret_cast<BYTE**>(&entries),
                                     MAX_PREFERRED_LENGTH, &read, &total, &resume);
        // Entries are read for both full and partial results, and each page's buffer is freed
        // before the next call.
        if (status == NERR_Success || status == ERROR_MORE_DATA)
            for (DWORD i = 0; i < read; ++i)
                groups.push_back(narrow(entries[i].lgrpi0_name));
        if (entries)
            ::NetApiBufferFree(entries);
    } while (status == ERROR_MORE_DATA);
    if (status != NERR_Success)
        return {};
    return groups;
}

std::vector<std::string> getLocalGroupMembers(const std::string& group) {
    std::vector<std::string> members;
    if (group.empty())
        return members;
    // Returns an empty list for an empty group name without making any call; otherwise it pages
    // through the members the same way getLocalGroups pages through groups.
    const std::wstring name = widen(group);
    DWORD_PTR resume = 0;
    NET_API_STATUS status;
    do {
        LOCALGROUP_MEMBERS_INFO_3* entries = nullptr;
        DWORD read = 0;
        DWORD total = 0;
        status =
            ::NetLocalGroupGetMembers(nullptr, name.c_str(), 3, reinterpret_cast<BYTE**>(&entries),
                                      MAX_PREFERRED_LENGTH, &read, &total, &resume);
        if (status == NERR_Success || status == ERROR_MORE_DATA)
            for (DWORD i = 0; i < read; ++i) {
                const std::string qualified = narrow(entries[i].lgrmi3_domainandname);
                // Keeps what follows the last backslash, so "HOST\alice" becomes "alice"; with no
                // backslash, npos + 1 is 0 and the whole name is kept.
                members.push_back(qualified.substr(qualified.find_last_of('\\') + 1));
            }
        if (entries)
            ::NetApiBufferFree(entries);
    } while (status == ERROR_MORE_DATA);
    if (status != NERR_Success)
        return {};
    return members;
}

// An empty user gives a one-element list holding the current account's name, not its groups;
// otherwise every local group's members are scanned once and compared case-sensitively with user.
std::vector<std::string> getGroupsOfUser(const std::string& user) {
    if (user.empty())
        return {getUserName()};
    std::vector<std::string> groups;
    for (const auto& group : getLocalGroups()) {
        const auto members = getLocalGroupMembers(group);
        if (std::find(members.begin(), members.end(), user) != members.end())
            groups.push_back(group);
    }
    return groups;
}

} // namespace Quorix::InventoryOps
