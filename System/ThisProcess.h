#pragma once

#include <cstdint>

// Numbers the system gives the running program, as its tools show them.
namespace Quorix::ThisProcess {

int processId();
// The calling thread's number (on Linux the kernel's thread id).
std::uint64_t threadId();

// Calls onStop, which may only note the request, whenever the program is asked to stop:
// SIGINT, SIGTERM or SIGABRT on Linux (interrupted system calls resume), a console control
// event (Ctrl+C, Ctrl+Break, closing the console, log-off, shut-down) on Windows.
void onStopRequest(void (*onStop)());

} // namespace Quorix::ThisProcess
