#pragma once

#include <string>

// The platform half of the registry: raw typed values under the resource key of a root.
namespace Quorix::RegistryStore {

enum class Type { String, ExpandString, MultiString, DWord, Other };

// A multi-string comes back with its strings joined by NUL characters.
int read(const std::string& root, const std::string& valueName, Type& type, std::string& data);
int write(const std::string& root, const std::string& valueName, Type type,
          const std::string& data);

} // namespace Quorix::RegistryStore
