// The POSIX half of ThisProcess.
#include "System/ThisProcess.h"

#include <unistd.h>

namespace Quorix::ThisProcess {

int processId() {
    return static_cast<int>(::getpid());
}

std::uint64_t threadId() {
    return static_cast<std::uint64_t>(::gettid());
}

} // namespace Quorix::ThisProcess
