#pragma once

#include "disabler/LicenseServerClient.h"
#include "disabler/RequestSettings.h"

#include <string>

namespace Quorix {

// Hands one remove job to the site's licence server named by the request's settings.
class LicenseJobSender {
public:
    virtual ~LicenseJobSender() = default;
    // True when the server took the job; otherwise error holds the reason.
    virtual bool send(const RequestSettings& settings, const LicenseJob& job,
                      const CancelCheck& cancelled, std::string& error) = 0;
};

} // namespace Quorix
