#pragma once

#include "disabler/LicenseJobSender.h"

namespace Quorix {

// Over TCP with the licence server protocol.
class ServerJobSender : public LicenseJobSender {
public:
    bool send(const RequestSettings& settings, const LicenseJob& job, const CancelCheck& cancelled,
              std::string& error) override;
};

} // namespace Quorix
