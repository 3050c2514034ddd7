#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

// The platform half of the process module. On Linux a process "handle" is a descriptor of its
// /proc/PID folder: everything read through it belongs to that process, even if its id is
// reused meanwhile. On Windows it is a process handle (for querying and waiting): the
// executable comes from QueryFullProcessImageName, the owner from the process token (the id as
// InventoryOps::getUserId gives it), the start time from GetProcessTimes.
namespace Quorix::ProcessSystem {

using Handle = std::intptr_t;
constexpr Handle none = -1;

enum class OpenResult { Opened, AccessDenied, Lost, Failed };

std::set<int> listIds();

// Opening reads the executable link, which needs the rights over the process (AccessDenied
// without them): executable gets its full path in its real case, or stays empty when it cannot
// be read (a kernel thread has none), the system error number then in error. A process that has
// ended is Lost, also while its parent has not yet collected it.
OpenResult open(int pid, Handle& handle, std::string& executable, int& error);
void close(Handle handle);

// The account name of the process's real uid; an empty name when the uid has no account.
// False when the owner cannot be read.
bool owner(Handle handle, std::string& user, unsigned& userId, int& error);

// The real uid of a process, read afresh; nothing when it has gone or cannot be read.
std::optional<unsigned> ownerId(int pid);

// A variable of the environment the process was started with, read up to a cap of a few hundred
// kilobytes (a variable beyond it counts as absent). Windows does not show another process's
// environment: there it is always absent.
std::optional<std::string> environmentValue(int pid, const std::string& name);

// When the process started, in seconds since 1970.
std::optional<std::int64_t> startTime(Handle handle);

// One of the files the system shows for the process ("stat", "io", ...). Windows has no such
// files: there it always fails (ERROR_NOT_SUPPORTED).
bool readFile(Handle handle, const char* name, std::string& text);

// Forgets the account names looked up so far (they are kept for one run).
void forgetAccounts();

} // namespace Quorix::ProcessSystem
