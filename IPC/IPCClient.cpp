/*
 * Sends Quorix command messages through a MailSlot. The sending end is made on the first send and
 * kept for later ones. If making it fails, the IPCException is rethrown with this location added
 * and sender_ stays empty, so a later send tries again.
 */
#include "IPC/IPCClient.h"

#include "IPC/IPCException.h"
#include "IPC/IPCMessage.h"

namespace Quorix {

IPCClient::IPCClient(const std::string& receiver, std::optional<unsigned> userId,
                     std::string session)
    : receiver_(receiver), userId_(userId), session_(std::move(session)) {}

bool IPCClient::send(const std::string& command, const std::string& field2,
                     const std::string& field3, const std::string& field4) {
    try {
        if (!sender_)
            sender_ = std::make_unique<MailSlot>(IPC_SENDER, receiver_, userId_, session_);
    } catch (IPCException& failure) {
        failure.addLocation(QUORIX_HERE);
        throw;
    } catch (const std::bad_alloc&) {
        // A failed allocation becomes IC_MEM, named after the receiver.
        throw IPCException(IPCException::IC_MEM, receiver_, QUORIX_HERE);
    }
    try {
        sender_->send(IPCMessage::build(command, field2, field3, field4));
    } catch (IPCException& failure) {
        failure.addLocation(QUORIX_HERE);
        // The message is lost, and the failure is reported only by the false result.
        return false;
    }
    return true;
}

} // namespace Quorix
