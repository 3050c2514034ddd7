#pragma once

#include <cstdint>
#include <string>

// Values under the product's resource key "SOFTWARE\Quorix\Resources" of one root key. On Linux
// the registry is a file store: $QUORIX_REGISTRY/<ROOT>/SOFTWARE/Quorix/Resources/<ValueName>
// (default /etc/quorix/registry), one file per value with its type on the first line.
namespace Quorix {

enum RegistryResult {
    REGISTRY_OK = 0,
    REGISTRY_CANNOT_CREATE = 1, // out of memory, or the key cannot be created
    REGISTRY_MISSING = 2,       // key cannot be opened or value missing
    REGISTRY_WRONG_TYPE = 3,
};

// Accepts string, expandable and multi-string values; '${name}' references to other values are
// replaced by their values. A reference that cannot be read, that loops, or that would take the
// text past 4 KiB or the read past 64 values stays as written.
int readRegistryString(const std::string& valueName, std::string& text);
int readRegistryInteger(const std::string& valueName, std::int32_t& value);
int writeRegistryString(const std::string& valueName, const std::string& text);
int writeRegistryInteger(const std::string& valueName, std::int32_t value);

// One of HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE (the default), HKEY_USERS,
// HKEY_CURRENT_CONFIG; false and no change for any other name.
bool setRegistryRoot(const std::string& rootName);
std::string registryRoot();

} // namespace Quorix
