#pragma once

#include <string>
#include <vector>

namespace Quorix {

enum IPCRole { IPC_RECEIVER = 0, IPC_SENDER = 1, IPC_BROADCAST_SENDER = 2 };

// One-way text messages to a named receiver. Failures raise IPCException.
class IPC {
public:
    explicit IPC(int role) : role_(role) {}
    virtual ~IPC() = default;
    virtual void send(const std::string& text) = 0;
    // Appends every waiting message, oldest first.
    virtual void receive(std::vector<std::string>& messages) = 0;
    int role() const { return role_; }

protected:
    int role_;
};

} // namespace Quorix
