// Windows half of the runtime folders: folders under %ProgramData%\Quorix with access lists.
#include "System/RuntimeFolders.h"
#include "System/FolderCalls.h"

#include "System/InventoryOps.h"
#include "System/win32/WinSupport.h"

#include <aclapi.h>

#include <cstdlib>
#include <random>

namespace Quorix {

namespace {

// Like mode 0755: SYSTEM and the Administrators change it, every local account reads it.
constexpr const char* systemFolderAccess = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// Any of these bits in an allow entry counts as write access in readSecurity; the generic bits are
// included so that entries carrying them unmapped also count.
constexpr DWORD writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                              FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                              WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::string programData() {
    const char* configured = std::getenv("ProgramData");
    // Uses the ProgramData environment variable, or C:\ProgramData when it is unset or empty,
    // followed by \Quorix.
    return std::string(configured && *configured ? configured : "C:\\ProgramData") + "\\Quorix";
}

// Like mode 0700 for the account itself.
std::string privateAccess() {
    // The last entry gives full access, inherited by files and subfolders, to the calling
    // process's own account.
    return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + Win::ownSidText() + ")";
}

bool makeFolder(const std::string& path, const std::string& access) {
    Win::SecurityAttributes attributes(access, false);
    // Fails if the SDDL text does not convert or the folder already exists; the access list is
    // applied only to a folder created here.
    return attributes.ok() && ::CreateDirectoryA(path.c_str(), attributes.get());
}

// A real folder, not a junction or link that leads elsewhere.
bool isPlainFolder(const std::string& path) {
    // Fails for a missing path, for a file, and for any reparse point, such as a junction or a
    // symbolic link.
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The defaults describe the worst case: no known owner, and writable by others.
struct FolderSecurity {
    unsigned ownerId = ~0U;
    bool othersMayWrite = true;
};

// Who owns the folder, and whether an account other than SYSTEM, the Administrators and the
// given one may write it.
bool readSecurity(const std::string& path, unsigned allowedId, FolderSecurity& security) {
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // On failure, security is left untouched and false is returned.
    if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &access, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    security.ownerId = Win::userIdOfSid(owner);
    security.othersMayWrite = access == nullptr; // a null list lets everyone in
    // Only allow entries that apply to the folder itself are checked; deny entries and
    // inherit-only entries are skipped. An entry for SYSTEM, the Administrators (id 0) or
    // allowedId does not count.
    for (DWORD index = 0; access && index < access->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(access, index, &entry))
            continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        const unsigned id = Win::userIdOfSid(const_cast<DWORD*>(&allowed->SidStart));
        if ((allowed->Mask & writeRights) && id != 0 && id != allowedId)
            security.othersMayWrite = true;
    }
    ::LocalFree(descriptor);
    return true;
}

bool isPrivateTo(const std::string& path, unsigned userId) {
    FolderSecurity security;
    // Private means a plain folder, owned by userId or by id 0, that no other account may write.
    return isPlainFolder(path) && readSecurity(path, userId, security) &&
           (security.ownerId == userId || security.ownerId == 0) && !security.othersMayWrite;
}

} // namespace

namespace FolderCalls {

std::string defaultSystemRoot() {
    return programData() + "\\run";
}

std::string defaultUsersRoot() {
    return programData() + "\\user";
}

OwnFolder ensureOwnFolder(const std::string& path) {
    // Creating the folder gives Ready. An existing folder must be plain and owned by the caller or
    // by id 0, otherwise the result is Refused. If others may write it, its access list is
    // replaced with systemFolderAccess, protected from inheritance, and the result is Closed.
    if (makeFolder(path, systemFolderAccess))
        return OwnFolder::Ready;
    FolderSecurity security;
    const unsigned self = InventoryOps::getUserId();
    if (!isPlainFolder(path) || !readSecurity(path, self, security))
        return OwnFolder::Refused;
    if (security.ownerId != 0 && security.ownerId != self)
        return OwnFolder::Refused;
    if (!security.othersMayWrite)
        return OwnFolder::Ready;
    Win::SecurityAttributes wanted(systemFolderAccess, false);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    // The list points into the descriptor that wanted owns, so wanted must stay alive until
    // SetNamedSecurityInfoA returns.
    if (!wanted.ok() ||
        !::GetSecurityDescriptorDacl(wanted.get()->lpSecurityDescriptor, &present, &list,
                                     &defaulted) ||
        ::SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, list, nullptr) != ERROR_SUCCESS)
        return OwnFolder::Refused;
    return OwnFolder::Closed;
}

// The account's own agents make its folders; the monitor only checks them.
bool ensureUserLevel(const std::string& path, unsigned userId, bool create) {
    // Only the account itself creates its folder; for any other account this only checks. A failed
    // creation is not reported, because isPrivateTo decides the result.
    if (create && userId == InventoryOps::getUserId())
        makeFolder(path, privateAccess());
    return isPrivateTo(path, userId);
}

} // namespace FolderCalls

namespace RuntimeFolders {

std::string defaultStateDirectory() {
    return programData() + "\\state";
}

// The account's folders there are not removed when it logs off.
std::string userStateFolder() {
    return userFolder(InventoryOps::getUserId(), "log", true);
}

// Creates a folder private to the caller under the temp path, named quorix-<process id>-<random
// number>; made is true only when a folder was created.
std::string privateTemporaryFolder(bool& made) {
    made = false;
    char parent[MAX_PATH + 1] = {};
    // When the buffer is too short, GetTempPathA returns the size it needs, so a length above
    // MAX_PATH means no path was written.
    const DWORD length = ::GetTempPathA(sizeof parent, parent);
    if (length == 0 || length > MAX_PATH)
        return {};
    std::random_device source;
    const std::string prefix =
        std::string(parent) + "quorix-" + std::to_string(::GetCurrentProcessId()) + "-";
    // A fresh name each time: a fixed one could be taken by another account first.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // The remainder runs from 0 to 999999, so 1234567 gives 234567; only a name already in use
        // leads to the next of the 16 tries.
        const std::string folder = prefix + std::to_string(source() % 1000000U);
        if (makeFolder(folder, privateAccess())) {
            made = true;
            return folder;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS)
            return {};
    }
    return {};
}

bool canBePrivateFolder(const std::string& path) {
    // An existing path must be a plain folder owned by the caller or by id 0; other writers are
    // not checked here. A missing path is accepted when its parent folder exists.
    if (::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        FolderSecurity security;
        const unsigned self = InventoryOps::getUserId();
        return isPlainFolder(path) && readSecurity(path, self, security) &&
               (security.ownerId == 0 || security.ownerId == self);
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
        return false;
    std::string parent = path;
    while (parent.size() > 1 && (parent.back() == '\\' || parent.back() == '/'))
        parent.pop_back();
    // Keeps everything up to and including the last separator, so "C:\a\b\" gives "C:\a\"; a path
    // with no separator gives an empty parent and false.
    parent = parent.substr(0, parent.find_last_of("\\/") + 1);
    const DWORD attributes = ::GetFileAttributesA(parent.c_str());
    return !parent.empty() && attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Nothing is taken on Windows: the account argument is ignored and taken_ stays false.
AccountFileRights::AccountFileRights(std::optional<unsigned>) : taken_(false) {}

AccountFileRights::~AccountFileRights() = default;

} // namespace RuntimeFolders

} // namespace Quorix
