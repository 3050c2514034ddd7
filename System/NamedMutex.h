#pragma once

#include <cstdint>
#include <string>

// The system-wide named lock behind a named Monopoly. On Linux it is an flock on a file in the
// shared runtime folder "lock": the kernel drops it when its holder dies, and a second open of
// the same name, even in the same process, does not get it while the first holds it.
namespace Quorix::NamedMutex {

using Handle = std::intptr_t;
constexpr Handle none = -1;

// One attempt, never waits. Returns none when someone holds the lock or it cannot be made.
Handle tryAcquire(const std::string& name);

bool release(Handle handle);

} // namespace Quorix::NamedMutex
