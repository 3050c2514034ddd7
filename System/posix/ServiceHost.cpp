// The POSIX half of ServiceHost: systemd needs nothing of the program.
#include "System/ServiceHost.h"

#include "System/ThisProcess.h"

namespace Quorix::ServiceHost {

int run(const char*, int (*serve)(), void (*onStop)()) {
    ThisProcess::onStopRequest(onStop);
    return serve();
}

} // namespace Quorix::ServiceHost
