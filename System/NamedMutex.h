#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The system-wide named lock behind a named Monopoly. On Linux it is an flock on a lock file,
// mode 0600: the kernel drops it when its holder dies, and a second open of the same name, even
// in the same process, does not get it while the first holds it. The monitor's own names lie in
// the system's lock folder, names shared with one account's agents in that account's folder.
namespace Quorix::NamedMutex {

using Handle = std::intptr_t;
constexpr Handle none = -1;

// One attempt, never waits. Returns none when someone holds the lock or it cannot be made.
// userId chooses the account whose lock folder holds the name; a lock file that root makes
// there is given to that account, whose agents must open it too.
Handle tryAcquire(const std::string& name, std::optional<unsigned> userId);

bool release(Handle handle);
// Deletes the lock file while still holding it, then releases it: a waiter that then gets the
// old file sees that it is no longer the one at the name and tries again.
bool releaseAndRemove(Handle handle, const std::string& name, std::optional<unsigned> userId);

} // namespace Quorix::NamedMutex
