// Windows half of the process module: the process-status functions, process tokens and account
// look-up.
#include "Process/ProcessSystem.h"

#include "System/win32/WinSupport.h"

#include <psapi.h>

#include <map>
#include <mutex>
#include <vector>

namespace Quorix::ProcessSystem {

namespace {

std::mutex accountGuard;
// Keyed by the SID's text, so each SID is looked up once per run; empty names are cached too.
std::map<std::string, std::string> accountNames; // by SID text

HANDLE handleOf(Handle handle) {
    // A Handle holds the HANDLE value cast to an integer; this undoes that cast.
    return reinterpret_cast<HANDLE>(handle);
}

// The token's user: its id and SID, or false with the system error.
bool tokenUser(HANDLE process, std::string& user, int& error) {
    HANDLE token = nullptr;
    // The token is opened for query only and closed before returning, whether or not its SID was
    // read.
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
        error = static_cast<int>(::GetLastError());
        return false;
    }
    user = Win::tokenUserSid(token);
    // An empty string means tokenUserSid failed, and the last error is taken as the reason.
    error = user.empty() ? static_cast<int>(::GetLastError()) : 0;
    ::CloseHandle(token);
    return !user.empty();
}

PSID sidOf(const std::string& user) {
    // Reads the string's bytes as a TOKEN_USER, so the string must hold that structure. The string
    // must also outlive the returned pointer, which points into it.
    return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// The account's name, empty when the SID names no account.
std::string accountName(PSID sid) {
    char* text = nullptr;
    // The SID's text form is the cache key; when it cannot be made, the name is empty and nothing
    // is cached.
    if (!::ConvertSidToStringSidA(sid, &text))
        return {};
    const std::string key = text;
    ::LocalFree(text);
    std::lock_guard<std::mutex> hold(accountGuard);
    const auto known = accountNames.find(key);
    if (known != accountNames.end())
        return known->second;
    char name[256] = {};
    char domain[256] = {};
    DWORD nameSize = sizeof name;
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use{};
    // A null system name makes LookupAccountSidA ask the local computer. Any failure, including a
    // name longer than the 256-character buffer allows, caches an empty name.
    return accountNames[key] =
               ::LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use) ? name
                                                                                             : "";
}

} // namespace

std::set<int> listIds() {
    std::vector<DWORD> ids(1024);
    DWORD bytes = 0;
    // A full buffer may have cut the list: try again with a larger one.
    while (::EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes) &&
           bytes == ids.size() * sizeof(DWORD))
        ids.resize(ids.size() * 2);
    std::set<int> result;
    for (std::size_t i = 0; i < bytes / sizeof(DWORD); ++i)
        if (ids[i] != 0)
            result.insert(static_cast<int>(ids[i]));
    return result;
}

OpenResult open(int pid, Handle& handle, std::string& executable, int& error) {
    executable.clear();
    // SYNCHRONIZE lets the zero-timeout wait below test whether the process has ended.
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                         static_cast<DWORD>(pid));
    if (!process) {
        error = static_cast<int>(::GetLastError());
        // OpenProcess reports an id that names no process as ERROR_INVALID_PARAMETER, so that
        // error maps to Lost.
        return error == ERROR_ACCESS_DENIED       ? OpenResult::AccessDenied
               : error == ERROR_INVALID_PARAMETER ? OpenResult::Lost
                                                  : OpenResult::Failed;
    }
    // An ended process stays while anyone holds a handle to it; it is gone all the same.
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        ::CloseHandle(process);
        // The same error number as for a missing id, so callers cannot tell the two apart.
        error = ERROR_INVALID_PARAMETER;
        return OpenResult::Lost;
    }
    char path[32768];
    DWORD size = sizeof path;
    // size goes in as the buffer's capacity and comes back as the path's length without the
    // terminator. On failure executable stays empty, but the open still succeeds.
    if (::QueryFullProcessImageNameA(process, 0, path, &size))
        executable.assign(path, size);
    else
        error = static_cast<int>(::GetLastError());
    handle = reinterpret_cast<Handle>(process);
    return OpenResult::Opened;
}

void close(Handle handle) {
    if (handle != none)
        ::CloseHandle(handleOf(handle));
}

bool owner(Handle handle, std::string& user, unsigned& userId, int& error) {
    std::string sid;
    if (!tokenUser(handleOf(handle), sid, error))
        return false;
    userId = Win::userIdOfSid(sidOf(sid));
    user = accountName(sidOf(sid));
    return true;
}

std::optional<unsigned> ownerId(int pid) {
    // Opens its own handle, which UniqueHandle closes on return, so it needs no open Process.
    const Win::UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    std::string sid;
    int error = 0;
    if (!process || !tokenUser(process.get(), sid, error))
        return std::nullopt;
    return Win::userIdOfSid(sidOf(sid));
}

std::optional<std::int64_t> startTime(Handle handle) {
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(handleOf(handle), &created, &ended, &kernel, &user))
        return std::nullopt;
    // FILETIME counts 100-nanosecond steps from 1601. Dividing by 10,000,000 gives seconds, and
    // subtracting the seconds from 1601 to 1970 gives seconds since 1970.
    constexpr std::int64_t from1601 = 11644473600LL;
    const std::int64_t steps =
        (static_cast<std::int64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return steps / 10000000LL - from1601;
}

std::optional<std::string> environmentValue(int, const std::string&) {
    return std::nullopt;
}

bool readFile(Handle, const char*, std::string&) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

void forgetAccounts() {
    std::lock_guard<std::mutex> hold(accountGuard);
    accountNames.clear();
}

} // namespace Quorix::ProcessSystem
