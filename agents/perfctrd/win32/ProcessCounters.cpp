// Windows half of the counter service's reading: the process's times and I/O counters.
#include "ProcessCounters.h"

#include <windows.h>

namespace Quorix::ProcessCounters {

namespace {

HANDLE processOf(ProcessSystem::Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::int64_t steps(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                     time.dwLowDateTime);
}

} // namespace

long cpuUnitsPerSecond() {
    return 10000000L;
}

std::optional<std::int64_t> cpuTime(ProcessSystem::Handle handle) {
    FILETIME created{}, ended{}, kernel{}, user{};
    if (!::GetProcessTimes(processOf(handle), &created, &ended, &kernel, &user))
        return std::nullopt;
    return steps(kernel) + steps(user);
}

std::optional<std::int64_t> ioBytes(ProcessSystem::Handle handle) {
    IO_COUNTERS counters{};
    if (!::GetProcessIoCounters(processOf(handle), &counters))
        return std::nullopt;
    return static_cast<std::int64_t>(counters.ReadTransferCount + counters.WriteTransferCount);
}

const char* const usage =
    "Usage: perfctrd.exe\n"
    "Answers the Torvane monitor's CPU and I/O counter requests on the named pipe\n"
    "\\\\.\\pipe\\perfctr (SYSTEM, the Administrators and the service's own account may\n"
    "connect) until it is stopped: as a Windows service (sc stop perfctrd) or, started in a\n"
    "console, with Ctrl+C. Run it as LocalSystem, so that it can read every process.\n"
    "  -h, --help  this text\n"
    "Exit codes: 0 stopped, 1 the pipe cannot be made, 2 a wrong command line.\n"
    "Reads the times and I/O counters (GetProcessTimes, GetProcessIoCounters) of the\n"
    "processes asked about.\n";

} // namespace Quorix::ProcessCounters
