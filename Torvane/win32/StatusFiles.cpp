// Windows half of the careful file looks of torvane --status.
#include "Torvane/StatusFileCalls.h"

#include "System/win32/WinSupport.h"

#include <aclapi.h>

#include <cerrno>

namespace Quorix {

namespace {

// The report writes the reason with strerror: the system's error becomes its nearest errno.
int errnoOf(DWORD error) {
    // Errors not listed become EIO, so a caller can tell apart only missing, denied and busy
    // files.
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
    // Whole seconds are taken first, then the seconds from 1601 to 1970 are removed, giving Unix
    // time. Fractions of a second are dropped.
    return steps / 10000000LL - from1601;
}

HANDLE handleOf(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

void fail(FileLook& look, DWORD error) {
    look.error = errnoOf(error);
    look.outcome = FileLook::FAILED;
}

} // namespace

namespace StatusFileCalls {

LookedFile::LookedFile(const std::string& path, FileLook& look) {
    // The link itself, not its target; a folder opens too, to be refused below.
    const HANDLE file = ::CreateFileA(
        path.c_str(), GENERIC_READ | READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Only file-not-found and path-not-found end as MISSING; every other failure is FAILED.
    if (file == INVALID_HANDLE_VALUE) {
        fail(look, ::GetLastError());
        if (look.error == ENOENT)
            look.outcome = FileLook::MISSING;
        return;
    }
    // Kept as soon as the file is open, so the destructor closes it on every later return, refused
    // objects included. The share flags let other processes read, write and delete the file while
    // it is held.
    handle_ = reinterpret_cast<std::intptr_t>(file);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information)) {
        fail(look, ::GetLastError());
        return;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The owner is read from the file's security descriptor and turned into a numeric id by
    // Win::userIdOfSid before the descriptor, which owner points into, is freed.
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
        look.ownerId = Win::userIdOfSid(owner);
        ::LocalFree(descriptor);
    } else {
        // ~0U marks an owner that could not be read.
        look.ownerId = ~0U;
    }
    look.modified = secondsOf(information.ftLastWriteTime);
    // The two 32-bit halves are joined into one 64-bit size.
    look.size = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
    // Tested before the folder check, because FILE_FLAG_OPEN_REPARSE_POINT opened a link as
    // itself; a link to a folder therefore still reports LINK.
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        look.outcome = FileLook::LINK;
        return;
    }
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open, so it is refused here. GetFileType also
    // refuses pipes and character devices, which are not FILE_TYPE_DISK.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        ::GetFileType(file) != FILE_TYPE_DISK) {
        look.outcome = FileLook::NOT_REGULAR;
        return;
    }
    open_ = true;
}

LookedFile::~LookedFile() {
    if (handle_ != -1)
        ::CloseHandle(handleOf(handle_));
}

int LookedFile::seekTo(std::uint64_t offset) {
    LARGE_INTEGER start{};
    start.QuadPart = static_cast<LONGLONG>(offset);
    // Positions from the start of the file and returns 0 on success, or else the mapped errno, the
    // same convention as the POSIX seekTo.
    return ::SetFilePointerEx(handleOf(handle_), start, nullptr, FILE_BEGIN)
               ? 0
               : errnoOf(::GetLastError());
}

long long LookedFile::readSome(char* buffer, std::size_t size, int& error) {
    DWORD got = 0;
    // size is narrowed to DWORD. A successful read that returns 0 bytes means end of file.
    if (!::ReadFile(handleOf(handle_), buffer, static_cast<DWORD>(size), &got, nullptr)) {
        error = errnoOf(::GetLastError());
        return -1;
    }
    return got;
}

bool eachName(const std::string& folder, const std::function<void(const std::string&)>& each) {
    std::string search = folder.empty() ? std::string(".") : folder;
    // A separator is added only when missing, then "*" matches every entry, so C:\logs becomes
    // C:\logs\*.
    if (search.back() != '\\' && search.back() != '/')
        search += '\\';
    WIN32_FIND_DATAA found{};
    const HANDLE listing = ::FindFirstFileA((search + "*").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE) {
        // errno is set here so a caller finds the reason where it would after a failed opendir.
        errno = errnoOf(::GetLastError());
        return false;
    }
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..")
            each(name);
    } while (::FindNextFileA(listing, &found));
    ::FindClose(listing);
    return true;
}

} // namespace StatusFileCalls

// Ids are the last part of a local account's SID (0 for SYSTEM and the Administrators): the
// account is the one of this computer with that relative id.
std::string accountName(unsigned accountId) {
    // Account id 0 keeps this fixed SID and skips the machine lookup.
    std::string accountSidText = "S-1-5-18";
    if (accountId != 0) {
        char computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD computerSize = sizeof computer;
        // The machine's own SID comes from looking up the computer name as an account. Id 1001
        // then gives that SID followed by "-1001".
        std::string machineSid =
            ::GetComputerNameA(computer, &computerSize) ? Win::accountSid(computer) : "";
        const std::string machine = machineSid.empty() ? "" : Win::sidText(machineSid.data());
        // Without a machine SID the id is shown as a number, the same fallback that every later
        // failure uses.
        if (machine.empty())
            return std::to_string(accountId);
        accountSidText = machine + "-" + std::to_string(accountId);
    }
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidA(accountSidText.c_str(), &sid))
        return std::to_string(accountId);
    char name[256] = {};
    DWORD nameSize = sizeof name;
    char domain[256] = {};
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use{};
    // Looks the account up on this computer; only the name is returned, without its domain.
    const bool known =
        ::LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use);
    ::LocalFree(sid);
    return known ? std::string(name) : std::to_string(accountId);
}

} // namespace Quorix
