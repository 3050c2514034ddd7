#pragma once

#include <string>

namespace Quorix::PlatformPaths {

// The native path separator.
char separator();

// What the names of programs end in: empty on Linux.
const char* executableSuffix();

// Where debug logs go when nothing else names a folder.
std::string defaultLogDirectory();

// Where sockets and lock files live: $QUORIX_RUNTIME_DIR, else the platform default.
std::string runtimeDirectory();

// The runtime folder's subfolder NAME ("lock", "mailslot", "pipe"), created when missing as a
// folder every local account may use (on Linux mode 1777, like /tmp). Empty when it cannot be
// created.
std::string sharedRuntimeFolder(const std::string& name);

} // namespace Quorix::PlatformPaths
