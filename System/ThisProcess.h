#pragma once

#include <cstdint>

// Numbers the system gives the running program, as its tools show them.
namespace Quorix::ThisProcess {

int processId();
// The calling thread's number (on Linux the kernel's thread id).
std::uint64_t threadId();

} // namespace Quorix::ThisProcess
