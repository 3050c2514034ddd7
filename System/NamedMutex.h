#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The system-wide named lock behind a named Monopoly. On Linux it is an flock on a lock file,
// mode 0600: the kernel drops it when its holder dies, and a second open of the same name, even
// in the same process, does not get it while the first holds it. The monitor's own names lie in
// the system's lock folder, names shared with one account's agents in that account's folder.
// On Windows it is a mutex named Global\Quorix_NAME (Global\Quorix_<userId>_NAME for an
// account's names) that only SYSTEM, the Administrators and its creator may open; the system
// releases it when the holder dies. Unlike the Linux lock a mutex belongs to the thread that
// took it: release it from that thread, and a thread that ends while holding it leaves it
// abandoned, free for the next taker. Any account may create such a name first and hold it,
// which keeps the name's users from the lock, as a live holder would.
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
