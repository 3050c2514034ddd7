// Windows half of the careful file looks of torvane --status.
#include "Torvane/StatusFiles.h"

#include "System/StringUtils.h"
#include "System/win32/WinSupport.h"

#include <aclapi.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>

namespace Quorix {

namespace {

using Win::UniqueHandle;

// The report writes the reason with strerror: the system's error becomes its nearest errno.
int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    default:
        return EIO;
    }
}

std::int64_t secondsOf(const FILETIME& time) {
    // 100-ns steps since 1601-01-01.
    constexpr std::int64_t from1601 = 11644473600LL;
    const std::int64_t steps =
        (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return steps / 10000000LL - from1601;
}

bool readUpTo(HANDLE file, std::size_t limit, std::string& text) {
    text.clear();
    char buffer[65536];
    while (text.size() < limit) {
        DWORD got = 0;
        const DWORD wanted = static_cast<DWORD>(std::min(sizeof buffer, limit - text.size()));
        if (!::ReadFile(file, buffer, wanted, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        text.append(buffer, got);
    }
    return true;
}

FileLook failed(FileLook look, DWORD error) {
    look.error = errnoOf(error);
    look.outcome = FileLook::FAILED;
    return look;
}

} // namespace

FileLook lookAtFile(const std::string& path, std::size_t maxBytes, bool tail) {
    FileLook look;
    // The link itself, not its target; a folder opens too, to be refused below.
    const UniqueHandle file(::CreateFileA(
        path.c_str(), GENERIC_READ | READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
        nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        look = failed(look, error);
        if (look.error == ENOENT)
            look.outcome = FileLook::MISSING;
        return look;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information))
        return failed(look, ::GetLastError());
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
        look.ownerId = Win::userIdOfSid(owner);
        ::LocalFree(descriptor);
    } else {
        look.ownerId = ~0U;
    }
    look.modified = secondsOf(information.ftLastWriteTime);
    look.size = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        look.outcome = FileLook::LINK;
        return look;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        ::GetFileType(file.get()) != FILE_TYPE_DISK) {
        look.outcome = FileLook::NOT_REGULAR;
        return look;
    }
    const auto size = static_cast<std::uint64_t>(look.size);
    if (size > maxBytes && !tail) {
        look.outcome = FileLook::TOO_LARGE;
        return look;
    }
    // A tail starts one byte early: a cut right after a line end then loses no line.
    const bool cut = size > maxBytes;
    LARGE_INTEGER start{};
    start.QuadPart = cut ? static_cast<LONGLONG>(size - maxBytes - 1) : 0;
    if (cut && !::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN))
        return failed(look, ::GetLastError());
    if (!readUpTo(file.get(), cut ? maxBytes + 1 : maxBytes, look.text)) {
        look.text.clear();
        return failed(look, ::GetLastError());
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
    std::string search = folder.empty() ? std::string(".") : folder;
    if (search.back() != '\\' && search.back() != '/')
        search += '\\';
    WIN32_FIND_DATAA found{};
    const HANDLE listing = ::FindFirstFileA((search + "*").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE) {
        errno = errnoOf(::GetLastError());
        return false;
    }
    std::set<std::string> first;
    do {
        // The project's own wildcard rules, as on Linux, not the system's.
        const std::string name = found.cFileName;
        if (name == "." || name == ".." || !wildcardMatch(pattern, name))
            continue;
        ++matched;
        first.insert(name);
        if (first.size() > keep)
            first.erase(std::prev(first.end()));
    } while (::FindNextFileA(listing, &found));
    ::FindClose(listing);
    names.assign(first.begin(), first.end());
    return true;
}

// Ids are the last part of a local account's SID (0 for SYSTEM and the Administrators): the
// account is the one of this computer with that relative id.
std::string accountName(unsigned accountId) {
    std::string sidText = "S-1-5-18";
    if (accountId != 0) {
        char computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD computerSize = sizeof computer;
        std::string machineSid(SECURITY_MAX_SID_SIZE, '\0');
        DWORD sidSize = static_cast<DWORD>(machineSid.size());
        char domain[256] = {};
        DWORD domainSize = sizeof domain;
        SID_NAME_USE use{};
        char* text = nullptr;
        if (!::GetComputerNameA(computer, &computerSize) ||
            !::LookupAccountNameA(nullptr, computer, machineSid.data(), &sidSize, domain,
                                  &domainSize, &use) ||
            !::ConvertSidToStringSidA(machineSid.data(), &text))
            return std::to_string(accountId);
        sidText = std::string(text) + "-" + std::to_string(accountId);
        ::LocalFree(text);
    }
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidA(sidText.c_str(), &sid))
        return std::to_string(accountId);
    char name[256] = {};
    DWORD nameSize = sizeof name;
    char domain[256] = {};
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use{};
    const bool known =
        ::LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use);
    ::LocalFree(sid);
    return known ? std::string(name) : std::to_string(accountId);
}

} // namespace Quorix
