// The POSIX half of ThisProcess.
#include "System/ThisProcess.h"

#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace Quorix::ThisProcess {

namespace {

// Set by onStopRequest and read by onStopSignal; it stays null until then, so a signal that comes
// earlier is ignored.
void (*volatile stopHandler)() = nullptr;

extern "C" void onStopSignal(int) {
    if (stopHandler)
        stopHandler();
}

} // namespace

int processId() {
    return static_cast<int>(::getpid());
}

std::uint64_t threadId() {
    return static_cast<std::uint64_t>(::gettid());
}

void onStopRequest(void (*onStop)()) {
    stopHandler = onStop;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls that the signal interrupts, instead of making them fail with
    // EINTR.
    action.sa_flags = SA_RESTART;
    // All three signals share the one handler and the one stop function.
    for (const int signal : {SIGABRT, SIGINT, SIGTERM})
        ::sigaction(signal, &action, nullptr);
}

} // namespace Quorix::ThisProcess
