// Windows half of the file-system operations.
#include "File/FileOps.h"

#include "File/BFile.h"
#include "File/FileUtils.h"
#include "System/StringUtils.h"
#include "System/win32/WinSupport.h"

#include <aclapi.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <io.h>
#include <optional>
#include <random>

namespace Quorix::FileOps {

namespace {

using Win::UniqueHandle;

// Lets other handles read, write, rename or delete the file while this one is open. Every
// CreateFileA call below shares this way.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Divides the 64-bit count of 100-ns steps by 10^7 and takes off the seconds between the FILETIME
// epoch and the Unix epoch. Example: 116444736000000000 steps give 11644473600 − 11644473600 = 0.
std::int64_t secondsOf(const FILETIME& time) {
    // 100-ns steps since 1601-01-01.
    constexpr std::int64_t from1601 = 11644473600LL;
    const std::int64_t steps =
        (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return steps / 10000000LL - from1601;
}

// Times before the Unix epoch or past INT32_MAX seconds (2147483647) fall back to DateTime(0), so
// DateTime only gets values that fit in 32 signed bits.
DateTime::Fields fieldsOf(const FILETIME& time) {
    const std::int64_t seconds = secondsOf(time);
    if (seconds < 0 || seconds > INT32_MAX)
        return DateTime(0).utcFields();
    return DateTime(seconds).utcFields();
}

bool hasWildcard(const std::string& text) {
    return text.find_first_of("*?") != std::string::npos;
}

// Joins the two 32-bit halves. Example: high 1 and low 5 give 4294967301.
std::int64_t sizeOf(DWORD high, DWORD low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// Like mode 0600: SYSTEM, the Administrators and the account that makes the file.
std::string privateFileAccess() {
    return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + Win::ownSidText() + ")";
}

// Refuses what the handle reached when it is a link or junction (the handle was opened with
// FILE_FLAG_OPEN_REPARSE_POINT, so it is the link itself) or a folder.
bool isPlainFileHandle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information))
        return false;
    if (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        ::SetLastError(ERROR_CANT_ACCESS_FILE);
        errno = ELOOP;
        return false;
    }
    // After the folder and link check, only a disk file passes. Pipes, consoles and other handle
    // types return false without setting errno.
    return ::GetFileType(handle) == FILE_TYPE_DISK;
}

// Opens for writing without following a link; CREATE_NEW never opens an existing name at all.
UniqueHandle openForWriting(const std::string& path, DWORD access, bool exclusive,
                            SECURITY_ATTRIBUTES* security) {
    // OPEN_ALWAYS keeps any old content; copyFile and openStream empty it with SetEndOfFile when
    // they need to. On rejection an empty handle is returned, and the opened one closes as file
    // leaves scope. createUniqueFile reads GetLastError after this call.
    UniqueHandle file(::CreateFileA(path.c_str(), access, shareAll, security,
                                    exclusive ? CREATE_NEW : OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE || !isPlainFileHandle(file.get()))
        return UniqueHandle();
    return file;
}

// Copies in 64 KiB pieces until ReadFile reports zero bytes. The inner loop repeats WriteFile
// until every byte read is written, since a write may take fewer bytes than asked.
bool copyContent(HANDLE from, HANDLE to) {
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(from, buffer, sizeof buffer, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        for (DWORD done = 0; done < got;) {
            DWORD put = 0;
            if (!::WriteFile(to, buffer + done, got - done, &put, nullptr))
                return false;
            done += put;
        }
    }
}

// Taking ownership for another account needs the restore privilege, which administrators
// hold but must switch on.
void enableRestorePrivilege() {
    // Failures here are ignored; the later SetSecurityInfo call reports whether the owner could be
    // set. The token handle is closed on every path once it has been opened.
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueA(nullptr, SE_RESTORE_NAME, &privileges.Privileges[0].Luid))
        ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    ::CloseHandle(token);
}

// A file that another process holds open keeps its name until that process closes it, and the
// name cannot be made again meanwhile: it is moved aside to a free name first, then deleted.
bool deleteNow(const std::string& path) {
    // Missing names and folders go straight to DeleteFileA, whose error is left for the caller.
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ::DeleteFileA(path.c_str());
    std::random_device source;
    // Example: "a.txt" becomes "a.txt.deleted-" plus a random number, so repeated deletes of the
    // same name get different aside names.
    const std::string aside = path + ".deleted-" + std::to_string(source());
    // With flags 0 an existing aside name is not replaced. If the move fails, a plain delete of
    // the original name is tried instead.
    if (!::MoveFileExA(path.c_str(), aside.c_str(), 0))
        return ::DeleteFileA(path.c_str());
    if (::DeleteFileA(aside.c_str()))
        return true;
    // The aside file is moved back to its old name, and the delete's error is restored so that
    // GetLastError reports the delete and not the move back.
    const DWORD error = ::GetLastError();
    ::MoveFileExA(aside.c_str(), path.c_str(), 0);
    ::SetLastError(error);
    return false;
}

} // namespace

// A bare drive such as "C:" gets a backslash, so the drive's root is tested and not its current
// folder. A wildcard in the name part asks whether anything matches. An empty path is never found.
bool exists(const std::string& path) {
    if (!path.empty() && path.back() == ':')
        return ::GetFileAttributesA((path + "\\").c_str()) != INVALID_FILE_ATTRIBUTES;
    if (hasWildcard(FileUtils::fileNamePart(path))) {
        FileInfo info;
        return getFileInfo(path, info);
    }
    return !path.empty() && ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// info is reset first, so on false it holds a default FileInfo. One FindFirstFileA call gives
// attributes, times and size; with a wildcard, the first match is joined to the path's folder
// part.
bool getFileInfo(const std::string& path, FileInfo& info) {
    info = FileInfo();
    if (path.empty())
        return false;
    WIN32_FIND_DATAA found{};
    const HANDLE search = ::FindFirstFileA(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    ::FindClose(search);
    const std::string name = hasWildcard(FileUtils::fileNamePart(path))
                                 ? FileUtils::directoryPart(path) + found.cFileName
                                 : path;
    // When GetFullPathNameA fails (returns 0) or needs more room (length not below the buffer
    // size), fullPath keeps the unexpanded name.
    char full[MAX_PATH * 4] = {};
    const DWORD length = ::GetFullPathNameA(name.c_str(), sizeof full, full, nullptr);
    info.exists = true;
    info.fullPath = length && length < sizeof full ? full : name;
    const DWORD attributes = found.dwFileAttributes;
    // Each system bit maps to one FileInfo flag; temporary, normal and sparse go to the second
    // set, moreAttributes.
    const std::pair<DWORD, unsigned> mapped[] = {{FILE_ATTRIBUTE_ARCHIVE, FileInfo::ARCHIVE},
                                                 {FILE_ATTRIBUTE_COMPRESSED, FileInfo::COMPRESSED},
                                                 {FILE_ATTRIBUTE_DIRECTORY, FileInfo::DIRECTORY},
                                                 {FILE_ATTRIBUTE_ENCRYPTED, FileInfo::ENCRYPTED},
                                                 {FILE_ATTRIBUTE_HIDDEN, FileInfo::HIDDEN},
                                                 {FILE_ATTRIBUTE_OFFLINE, FileInfo::OFFLINE},
                                                 {FILE_ATTRIBUTE_READONLY, FileInfo::READ_ONLY},
                                                 {FILE_ATTRIBUTE_SYSTEM, FileInfo::SYSTEM}};
    for (const auto& [system, ours] : mapped)
        if (attributes & system)
            info.attributes |= ours;
    if (attributes & FILE_ATTRIBUTE_TEMPORARY)
        info.moreAttributes |= FileInfo::TEMPORARY;
    if (attributes & FILE_ATTRIBUTE_NORMAL)
        info.moreAttributes |= FileInfo::NORMAL;
    if (attributes & FILE_ATTRIBUTE_SPARSE_FILE)
        info.moreAttributes |= FileInfo::SPARSE;
    info.created = fieldsOf(found.ftCreationTime);
    info.accessed = fieldsOf(found.ftLastAccessTime);
    info.written = fieldsOf(found.ftLastWriteTime);
    info.size = sizeOf(found.nFileSizeHigh, found.nFileSizeLow);
    return true;
}

// Reads the size without opening the file; on failure size is left untouched.
bool fileSize(const std::string& path, std::int64_t& size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return false;
    size = sizeOf(data.nFileSizeHigh, data.nFileSizeLow);
    return true;
}

bool isDirectory(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Any reparse point counts, a symbolic link or a junction alike.
bool isLink(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Without replace the flags are 0: an existing target makes the move fail, and a move to another
// volume is refused. With replace the target is overwritten, a move across volumes is done as copy
// and delete, and the call returns after the move has reached the disk.
bool renameFile(const std::string& from, const std::string& to, bool replace) {
    const DWORD flags =
        replace ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH | MOVEFILE_COPY_ALLOWED : 0;
    return ::MoveFileExA(from.c_str(), to.c_str(), flags);
}

// isPlainFileHandle must accept the source. With overwrite false the target is made with
// CREATE_NEW, so an existing name fails. With true an existing target is opened, and SetEndOfFile
// at position 0 empties it before the copy. A link at the target name is refused.
bool copyFile(const std::string& from, const std::string& to, bool overwrite) {
    const UniqueHandle source(::CreateFileA(from.c_str(), GENERIC_READ, shareAll, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (source.get() == INVALID_HANDLE_VALUE || !isPlainFileHandle(source.get()))
        return false;
    const UniqueHandle target = openForWriting(to, GENERIC_WRITE, !overwrite, nullptr);
    return target && ::SetEndOfFile(target.get()) && copyContent(source.get(), target.get());
}

// Tries up to 100 names made of folder, prefix, '-' and six characters, each one of 62 letters or
// digits (sizeof letters − 1 leaves out the terminating NUL). Each candidate is made with
// CREATE_NEW and the private access list. Only ERROR_FILE_EXISTS leads to another try. The handle
// closes at once; the empty file stays, and its name goes to path.
bool createUniqueFile(const std::string& folder, const std::string& prefix, std::string& path) {
    std::random_device source;
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    Win::SecurityAttributes access(privateFileAccess(), false);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = FileUtils::addTrailingSeparator(folder) + prefix + "-";
        for (int i = 0; i < 6; ++i)
            candidate += letters[source() % (sizeof letters - 1)];
        if (openForWriting(candidate, GENERIC_WRITE, true, access.get())) {
            path = candidate;
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS)
            return false;
    }
    return false;
}

// A folder that already exists counts as success; a file with that name does not.
bool createDirectory(const std::string& path) {
    return ::CreateDirectoryA(path.c_str(), nullptr) ||
           (::GetLastError() == ERROR_ALREADY_EXISTS && isDirectory(path));
}

bool removeDirectory(const std::string& path) {
    return ::RemoveDirectoryA(path.c_str());
}

// Unlike removeFile, there is no read-only handling here.
bool deleteFile(const std::string& path) {
    return deleteNow(path);
}

// Refuses missing names and folders. A read-only file is deleted only with force, after its
// read-only bit is cleared; the bit stays cleared if the deletion then fails.
bool removeFile(const std::string& path, bool force) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        if (!force || !::SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY))
            return false;
    }
    return deleteNow(path);
}

// Enumerates every entry of the folder (an empty directory means the current one) and keeps the
// names that match pattern. The bool is true for anything that is not a folder. "." and ".." are
// tested like any other name. A folder that cannot be searched gives an empty list.
std::vector<DirectoryEntry> listDirectory(const std::string& directory,
                                          const std::string& pattern) {
    std::vector<DirectoryEntry> entries;
    const std::string folder =
        directory.empty() ? std::string() : FileUtils::addTrailingSeparator(directory);
    WIN32_FIND_DATAA found{};
    const HANDLE search = ::FindFirstFileA((folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return entries;
    do {
        // The project's own wildcard rules, as on Linux, not the system's.
        if (wildcardMatch(pattern, found.cFileName))
            entries.push_back(
                {found.cFileName, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0});
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return entries;
}

// Rebuilds the path part by part, taking each existing component's name as stored; FindFirstFileA
// reports the long name for a short one. Empty parts, "." and "..", drive parts ending in ':' and
// wildcard parts are copied unchanged. At the first component that is not found, the rest of the
// input is appended as given. Example: if PROGRA~1 is the short name of Program Files,
// "C:\PROGRA~1\Tool" becomes "C:\Program Files\Tool". Each separator keeps its original kind.
std::string longPath(const std::string& directory) {
    std::string result;
    std::size_t start = 0;
    while (start < directory.size()) {
        const std::size_t end = directory.find_first_of("\\/", start);
        const std::string component =
            directory.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string separator = end == std::string::npos ? "" : directory.substr(end, 1);
        WIN32_FIND_DATAA found{};
        HANDLE search = INVALID_HANDLE_VALUE;
        const bool plainName = !component.empty() && component != "." && component != ".." &&
                               component.back() != ':' && !hasWildcard(component);
        if (plainName)
            search = ::FindFirstFileA((result + component).c_str(), &found);
        if (plainName && search == INVALID_HANDLE_VALUE)
            return result + directory.substr(start);
        if (search != INVALID_HANDLE_VALUE) {
            ::FindClose(search);
            result += found.cFileName + separator;
        } else {
            result += component + separator;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

// MoveFileEx with MOVEFILE_WRITE_THROUGH has written the rename already.
bool syncDirectory(const std::string& directory) {
    // Only checks that the folder exists; an empty name means the current folder.
    return isDirectory(directory.empty() ? "." : directory);
}

// FILE_FLAG_BACKUP_SEMANTICS lets the handle open a folder too, and FILE_FLAG_OPEN_REPARSE_POINT
// makes a link report its own owner, not its target's. READ_CONTROL is enough to read the owner.
std::optional<unsigned> ownerWithoutFollowing(const std::string& path) {
    const UniqueHandle file(
        ::CreateFileA(path.c_str(), READ_CONTROL, shareAll, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return std::nullopt;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return std::nullopt;
    // owner points into descriptor, so it is converted before LocalFree.
    const unsigned ownerId = Win::userIdOfSid(owner);
    ::LocalFree(descriptor);
    return ownerId;
}

// Reads a whole disk file (no link or folder) of at most maxBytes, and reports its owner and last
// write time in Unix seconds. The size is checked before reading and again while reading. Example:
// with maxBytes 100, a 150-byte file fails at once with EFBIG. text is cleared only after the
// checks, so an early failure leaves it as it was.
bool readWithoutFollowing(const std::string& path, std::string& text, FileOwnership& ownership,
                          std::size_t maxBytes) {
    const UniqueHandle file(
        ::CreateFileA(path.c_str(), GENERIC_READ | READ_CONTROL, shareAll, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (file.get() == INVALID_HANDLE_VALUE || !isPlainFileHandle(file.get()) ||
        !::GetFileInformationByHandle(file.get(), &information))
        return false;
    // Sets both errno and the last error, so callers may read either.
    const auto tooBig = [] {
        errno = EFBIG;
        ::SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    };
    if (static_cast<std::uint64_t>(sizeOf(information.nFileSizeHigh, information.nFileSizeLow)) >
        maxBytes)
        return tooBig();
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    ownership.ownerId = Win::userIdOfSid(owner);
    ::LocalFree(descriptor);
    ownership.modified = secondsOf(information.ftLastWriteTime);
    text.clear();
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        // The file may grow while it is read.
        if (text.size() + got > maxBytes)
            return tooBig();
        text.append(buffer, got);
    }
}

// Read-only mode opens an existing file (or a new one with createExclusive) and refuses non-disk
// handles. READ_WRITE without createExclusive must find an existing plain file. The other modes go
// through openForWriting, which refuses links; WRITE and READ_WRITE_EMPTY then truncate. The
// handle is then handed to a CRT descriptor and a stream.
std::FILE* openStream(const std::string& path, int mode, bool createExclusive, int permissions) {
    const bool readOnly = mode == BFile::READ;
    const bool reads = mode == BFile::READ || mode >= BFile::READ_WRITE;
    const bool appends = mode == BFile::APPEND || mode == BFile::READ_WRITE_APPEND;
    const bool empties = mode == BFile::WRITE || mode == BFile::READ_WRITE_EMPTY;
    UniqueHandle file;
    if (readOnly) {
        file.reset(::CreateFileA(path.c_str(), GENERIC_READ, shareAll, nullptr,
                                 createExclusive ? CREATE_NEW : OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        // Regular files only: a pipe or a device could make a read wait.
        if (file.get() == INVALID_HANDLE_VALUE || ::GetFileType(file.get()) != FILE_TYPE_DISK)
            return nullptr;
    } else {
        // A file only its account may use is made with such an access list from the start.
        const bool privateFile = (permissions & 077) == 0;
        // Example: permissions 0600 give a private file (no group or other bits), 0644 do not. A
        // security descriptor takes effect only when the file is created, never for the
        // existing-file READ_WRITE branch.
        std::optional<Win::SecurityAttributes> access;
        if (privateFile)
            access.emplace(privateFileAccess(), false);
        // A file made here may be handed over to another account (handOverStream), which
        // changes its owner and access list through this handle.
        const DWORD rights = GENERIC_WRITE | (reads ? GENERIC_READ : 0) |
                             (createExclusive ? WRITE_DAC | WRITE_OWNER : 0);
        if (mode == BFile::READ_WRITE && !createExclusive) {
            file.reset(::CreateFileA(path.c_str(), rights, shareAll, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
            if (file.get() == INVALID_HANDLE_VALUE || !isPlainFileHandle(file.get()))
                return nullptr;
        } else {
            file = openForWriting(path, rights, createExclusive, access ? access->get() : nullptr);
        }
        if (!file || (empties && !::SetEndOfFile(file.get())))
            return nullptr;
    }
    // The CRT flags mirror the Win32 access; _O_APPEND makes every write go to the end of the
    // file.
    int flags = _O_BINARY | (readOnly ? _O_RDONLY : reads ? _O_RDWR : _O_WRONLY);
    if (appends)
        flags |= _O_APPEND;
    // On success the descriptor owns the handle, so UniqueHandle gives it up. On failure
    // UniqueHandle still owns it and closes it.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), flags);
    if (fd < 0)
        return nullptr;
    file.release();
    // READ_WRITE and READ_WRITE_EMPTY both get "r+b", since any emptying was already done above.
    const char* streamMode = readOnly                           ? "rb"
                             : mode == BFile::WRITE             ? "wb"
                             : mode == BFile::APPEND            ? "ab"
                             : mode == BFile::READ_WRITE_APPEND ? "a+b"
                                                                : "r+b";
    std::FILE* stream = ::_fdopen(fd, streamMode);
    // Closing the descriptor also closes the Win32 handle it took over.
    if (!stream)
        ::_close(fd);
    return stream;
}

// Makes account the owner of the stream's file and replaces its access list with one for SYSTEM,
// the Administrators and that account, blocking inheritance. The handle needs WRITE_DAC and
// WRITE_OWNER, which openStream asks for only with createExclusive. A null stream or an account
// without a SID gives false.
bool handOverStream(std::FILE* stream, const std::string& account) {
    const int fd = stream ? ::_fileno(stream) : -1;
    if (fd < 0)
        return false;
    std::string sid = Win::accountSid(account);
    const std::string accountText = sid.empty() ? "" : Win::sidText(sid.data());
    if (accountText.empty())
        return false;
    const std::string access = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + accountText + ")";
    Win::SecurityAttributes wanted(access, false);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    // The access list is taken from the descriptor built from that text and passed to
    // SetSecurityInfo.
    if (!wanted.ok() || !::GetSecurityDescriptorDacl(wanted.get()->lpSecurityDescriptor, &present,
                                                     &list, &defaulted))
        return false;
    // Must come before SetSecurityInfo, which names another account as owner.
    enableRestorePrivilege();
    return ::SetSecurityInfo(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                 PROTECTED_DACL_SECURITY_INFORMATION,
                             sid.data(), nullptr, list, nullptr) == ERROR_SUCCESS;
}

// fflush moves the C library's buffer into the file, then FlushFileBuffers pushes the system's
// cache to disk. Both must succeed.
bool syncStream(std::FILE* stream) {
    return stream && std::fflush(stream) == 0 &&
           ::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream))));
}

// Flushing first keeps buffered writes from landing after the new end. _chsize_s shortens the file
// or extends it with zero bytes; negative sizes are refused.
bool truncateStream(std::FILE* stream, std::int64_t size) {
    return stream && size >= 0 && std::fflush(stream) == 0 &&
           ::_chsize_s(::_fileno(stream), size) == 0;
}

} // namespace Quorix::FileOps
