// The Windows half of ThisProcess.
#include "System/ThisProcess.h"

#include <windows.h>

namespace Quorix::ThisProcess {

namespace {

// Set by onStopRequest and read by onConsoleEvent when a console event arrives.
void (*volatile stopHandler)() = nullptr;

// Every console event, such as Ctrl+C or closing the console, calls the stop function; with no
// stop function set, FALSE passes the event on to the next handler.
BOOL WINAPI onConsoleEvent(DWORD) {
    if (!stopHandler)
        return FALSE;
    stopHandler();
    return TRUE;
}

} // namespace

int processId() {
    return static_cast<int>(::GetCurrentProcessId());
}

std::uint64_t threadId() {
    return ::GetCurrentThreadId();
}

void onStopRequest(void (*onStop)()) {
    stopHandler = onStop;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

} // namespace Quorix::ThisProcess
