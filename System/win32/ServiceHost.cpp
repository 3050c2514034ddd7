// The Windows half of ServiceHost: the service control manager's dispatcher, or the console.
#include "System/ServiceHost.h"

#include "System/ThisProcess.h"

#include <windows.h>

#include <string>

namespace Quorix::ServiceHost {

namespace {

// The dispatcher calls back without a context, and a process runs one service.
std::string serviceName;
int (*serveFunction)() = nullptr;
void (*stopFunction)() = nullptr;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
int serviceResult = 0;

void report(DWORD state, DWORD waitHintMilliseconds = 0) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (state == SERVICE_STOPPED && serviceResult != 0) {
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = static_cast<DWORD>(serviceResult);
    }
    status.dwWaitHint = waitHintMilliseconds;
    ::SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        report(SERVICE_STOP_PENDING, 5000);
        stopFunction();
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, char**) {
    statusHandle = ::RegisterServiceCtrlHandlerExA(serviceName.c_str(), onControl, nullptr);
    if (!statusHandle)
        return;
    report(SERVICE_RUNNING);
    serviceResult = serveFunction();
    report(SERVICE_STOPPED);
}

} // namespace

int run(const char* name, int (*serve)(), void (*onStop)()) {
    serviceName = name;
    serveFunction = serve;
    stopFunction = onStop;
    SERVICE_TABLE_ENTRYA services[] = {{serviceName.data(), serviceMain}, {nullptr, nullptr}};
    if (::StartServiceCtrlDispatcherA(services))
        return serviceResult;
    // Not started by the service control manager: a console program.
    ThisProcess::onStopRequest(onStop);
    return serve();
}

} // namespace Quorix::ServiceHost
