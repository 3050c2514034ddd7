#pragma once

#include "IPC/IPCClient.h"
#include "Logger/LogMessenger.h"

#include <memory>
#include <mutex>

namespace Quorix {

// The monitor's messenger: writes every record to the log file like LogMessenger and also
// forwards each catalogue message, unchanged, to the site's core agent ("LOGMSG" to
// "Quorix_Core"). Debug lines stay local. A missing core agent costs nothing but the forward.
class LogMessengerIPC : public LogMessenger {
public:
    bool write(const std::string& wireText) override;

private:
    std::mutex clientGuard_;
    std::unique_ptr<IPCClient> client_;
};

} // namespace Quorix
