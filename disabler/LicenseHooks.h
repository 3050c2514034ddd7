#pragma once

#include "disabler/DisableEvent.h"
#include "disabler/RequestSettings.h"

namespace Quorix {

class StepQueues;

enum class ReleaseMode { CLIENT, SERVER };

// Whether the released licences of a request can be had again. Failures go to the queues as
// detail lines and abort codes.
class LicenseCheck {
public:
    virtual ~LicenseCheck() = default;
    virtual bool haveLicense(DisableEvent& event, StepQueues& queues) = 0;
};

// Gives the licences of a request back ("client": here, the rest through the licence server;
// "server": all through the server). Marks each released licence removed, reports through the
// queues, and stops at the request's cancel flag or the queues' stop.
class LicenseRelease {
public:
    virtual ~LicenseRelease() = default;
    virtual bool removeLicense(DisableEvent& event, ReleaseMode mode,
                               const RequestSettings& settings, StepQueues& queues) = 0;
};

} // namespace Quorix
