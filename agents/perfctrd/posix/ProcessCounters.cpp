// Linux half of the counter service's reading: /proc/PID/stat and /proc/PID/io.
#include "ProcessCounters.h"

#include "Process/ProcText.h"

#include <unistd.h>

namespace Quorix::ProcessCounters {

long cpuUnitsPerSecond() {
    return ::sysconf(_SC_CLK_TCK);
}

std::optional<std::int64_t> cpuTime(ProcessSystem::Handle handle) {
    std::string text;
    return ProcessSystem::readFile(handle, "stat", text) ? ProcText::cpuTicks(text) : std::nullopt;
}

std::optional<std::int64_t> ioBytes(ProcessSystem::Handle handle) {
    std::string text;
    return ProcessSystem::readFile(handle, "io", text) ? ProcText::ioBytes(text) : std::nullopt;
}

const char* const usage =
    "Usage: perfctrd\n"
    "Answers the Torvane monitor's CPU and I/O counter requests on the socket\n"
    "$QUORIX_RUNTIME_DIR/pipe/perfctr (default /run/quorix/pipe/perfctr, mode 0600) until it\n"
    "is stopped with SIGTERM or SIGINT. Run it as root, so that it can read every process.\n"
    "  -h, --help  this text\n"
    "Exit codes: 0 stopped by a signal, 1 the socket cannot be made, 2 a wrong command line.\n"
    "Files: reads /proc/<pid>/stat and /proc/<pid>/io of the processes asked about.\n";

} // namespace Quorix::ProcessCounters
