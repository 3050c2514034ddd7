#pragma once

#include "IPC/MailSlot.h"
#include "JobInstance/ThreadInstance.h"
#include "Logger/Logger.h"
#include "Logger/LoggerUnit.h"
#include "System/CountedHandle.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Quorix {

// Receives command messages on its own mailslot and hands each to the handler on a listener
// thread. The mailslot is made before the constructor returns, so a sender may write at once,
// and a name that cannot be had fails the construction (IPCException).
class IPCServer {
public:
    using Handler = std::function<void(const std::string& command, const std::string& field2,
                                       const std::string& field3, const std::string& field4)>;
    // The same, for receivers that check who sent a message.
    using CheckedHandler = std::function<void(
        const MailSlot::Sender& sender, const std::string& command, const std::string& field2,
        const std::string& field3, const std::string& field4)>;

    // With userId the name is one of that account's receivers, in its own folder; with a
    // session, in the folder of that graphical session.
    IPCServer(const std::string& name, CountedHandle<Logger> logger, Handler handler,
              std::optional<unsigned> userId = std::nullopt, std::string session = {});
    IPCServer(const std::string& name, CountedHandle<Logger> logger, CheckedHandler handler,
              std::optional<unsigned> userId = std::nullopt, std::string session = {});
    ~IPCServer();
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Asks the listener to end and waits up to 10 seconds for it.
    void stop();

    const std::string& name() const { return name_; }

private:
    void start();
    int listen();
    void handle(const std::string& line, const MailSlot::Sender& sender);

    std::string name_;
    std::optional<unsigned> userId_;
    std::string session_;
    LoggerUnit log_;
    CheckedHandler handler_;
    std::unique_ptr<MailSlot> mailSlot_;
    std::atomic<bool> stopRequested_{false};
    std::unique_ptr<ThreadInstance> listener_;
};

} // namespace Quorix
