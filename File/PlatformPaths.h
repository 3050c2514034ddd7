#pragma once

#include <string>

namespace Quorix::PlatformPaths {

// The native path separator.
char separator();

// What the names of programs end in: empty on Linux.
const char* executableSuffix();

// Where debug logs go when nothing else names a folder.
std::string defaultLogDirectory();

} // namespace Quorix::PlatformPaths
