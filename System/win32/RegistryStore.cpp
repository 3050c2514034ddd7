// Windows half of the registry: the real registry, SOFTWARE\Quorix\Resources under a root key.
#include "System/RegistryStore.h"

#include "System/Registry.h"
#include "System/win32/WinSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Quorix::RegistryStore {

namespace {

// Every read and write uses this subkey; only the root key changes.
const char* const resourceKey = "SOFTWARE\\Quorix\\Resources";

// Matches exact names only; any other text, whether misspelled, empty or "HKEY_LOCAL_MACHINE",
// selects HKEY_LOCAL_MACHINE.
HKEY rootKey(const std::string& root) {
    if (root == "HKEY_CLASSES_ROOT")
        return HKEY_CLASSES_ROOT;
    if (root == "HKEY_CURRENT_USER")
        return HKEY_CURRENT_USER;
    if (root == "HKEY_USERS")
        return HKEY_USERS;
    if (root == "HKEY_CURRENT_CONFIG")
        return HKEY_CURRENT_CONFIG;
    return HKEY_LOCAL_MACHINE;
}

// Raw types without a case here, such as REG_BINARY or REG_QWORD, become Type::Other.
Type typeOf(DWORD type) {
    switch (type) {
    case REG_SZ:
        return Type::String;
    case REG_EXPAND_SZ:
        return Type::ExpandString;
    case REG_MULTI_SZ:
        return Type::MultiString;
    case REG_DWORD:
        return Type::DWord;
    default:
        return Type::Other;
    }
}

} // namespace

int read(const std::string& root, const std::string& valueName, Type& type, std::string& data) {
    DWORD rawType = REG_NONE;
    DWORD size = 0;
    // RRF_NOEXPAND: '%NAME%' in an expandable string stays as written, as in the Linux store.
    constexpr DWORD flags = RRF_RT_ANY | RRF_NOEXPAND;
    // This first call only sizes the value; a missing key or value ends in REGISTRY_MISSING, with
    // type and data left untouched.
    LSTATUS status = ::RegGetValueA(rootKey(root), resourceKey, valueName.c_str(), flags, &rawType,
                                    nullptr, &size);
    std::string buffer;
    // The value may grow between the two calls.
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        // On ERROR_MORE_DATA, size already holds the new size, so the loop retries with a larger
        // buffer; on success, the buffer is cut to the bytes that were written.
        buffer.assign(size, '\0');
        status = ::RegGetValueA(rootKey(root), resourceKey, valueName.c_str(), flags, &rawType,
                                buffer.data(), &size);
        if (status == ERROR_SUCCESS) {
            buffer.resize(size);
            break;
        }
    }
    if (status != ERROR_SUCCESS)
        return REGISTRY_MISSING;
    type = typeOf(rawType);
    if (type == Type::DWord) {
        DWORD number = 0;
        // Copies at most four bytes, so a shorter value cannot be overrun; the number comes back
        // in decimal, for example 0x10 becomes "16".
        std::memcpy(&number, buffer.data(), std::min<std::size_t>(sizeof number, buffer.size()));
        data = std::to_string(number);
        return REGISTRY_OK;
    }
    // The list's trailing NULs are reduced to one, and the loop below drops that one too, so
    // "a\0b\0\0" gives "a\0b", the same form that write expects.
    if (type == Type::MultiString) {
        // The strings end with one NUL each and the list with one more.
        while (buffer.size() >= 2 && buffer.back() == '\0' && buffer[buffer.size() - 2] == '\0')
            buffer.pop_back();
    }
    // A string loses all of its trailing NULs; for a multi-string this removes the last string's
    // terminator.
    while (!buffer.empty() && buffer.back() == '\0')
        buffer.pop_back();
    data = buffer;
    return REGISTRY_OK;
}

// Creates the key if it does not exist; DWORD data must be a whole decimal number, and unparsable
// data or Type::Other reports REGISTRY_CANNOT_CREATE.
int write(const std::string& root, const std::string& valueName, Type type,
          const std::string& data) {
    HKEY key = nullptr;
    if (::RegCreateKeyExA(rootKey(root), resourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return REGISTRY_CANNOT_CREATE;
    LSTATUS status = ERROR_INVALID_PARAMETER;
    if (type == Type::DWord) {
        errno = 0;
        char* end = nullptr;
        const long long number = std::strtoll(data.c_str(), &end, 10);
        if (errno == 0 && end != data.c_str() && *end == '\0') {
            // The cast keeps the low 32 bits, so "-1" is stored as 4294967295.
            const DWORD value = static_cast<DWORD>(number);
            status = ::RegSetValueExA(key, valueName.c_str(), 0, REG_DWORD,
                                      reinterpret_cast<const BYTE*>(&value), sizeof value);
        }
    } else if (type != Type::Other) {
        const DWORD rawType = type == Type::String         ? REG_SZ
                              : type == Type::ExpandString ? REG_EXPAND_SZ
                                                           : REG_MULTI_SZ;
        // A string is stored with its terminating NUL, a multi-string with one more.
        std::string stored = data;
        // A multi-string's data already separates its strings with NULs, as read returns them.
        stored.push_back('\0');
        if (type == Type::MultiString)
            stored.push_back('\0');
        status = ::RegSetValueExA(key, valueName.c_str(), 0, rawType,
                                  reinterpret_cast<const BYTE*>(stored.data()),
                                  static_cast<DWORD>(stored.size()));
    }
    ::RegCloseKey(key);
    // Every failure after the key is opened reports the same code as failing to open the key.
    return status == ERROR_SUCCESS ? REGISTRY_OK : REGISTRY_CANNOT_CREATE;
}

} // namespace Quorix::RegistryStore
