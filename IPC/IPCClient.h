#pragma once

#include "IPC/MailSlot.h"

#include <memory>
#include <optional>
#include <string>

namespace Quorix {

// Sends command messages to one named receiver.
class IPCClient {
public:
    // With userId the receiver is one of that account's agents; with a session, that graphical
    // session's agent.
    explicit IPCClient(const std::string& receiver, std::optional<unsigned> userId = std::nullopt,
                       std::string session = {});

    // False when the message could not be written (it is lost). Throws IPCException when the
    // sending end cannot be made at all.
    bool send(const std::string& command, const std::string& field2, const std::string& field3,
              const std::string& field4);

    const std::string& receiver() const { return receiver_; }

private:
    std::string receiver_;
    std::optional<unsigned> userId_;
    std::string session_;
    std::unique_ptr<MailSlot> sender_;
};

} // namespace Quorix
