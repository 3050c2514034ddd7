#include "IPC/MailSlot.h"

#include "IPC/IPCException.h"

namespace Quorix {

void MailSlot::send(const std::string& text) {
    if (role_ == IPC_RECEIVER)
        throw IPCException(IPCException::IC_NOT_SENDER, name_, QUORIX_HERE);
    if (handle_ == -1)
        openSender();
    int error = 0;
    if (deliver(text + '\0', error))
        return;
    closeHandle();
    std::string reason = "Error " + std::to_string(error);
    if (error == networkUnreachable)
        reason += " - No network";
    throw IPCException(IPCException::IC_CANNOT_SEND, reason, QUORIX_HERE);
}

void MailSlot::receive(std::vector<std::string>& messages) {
    std::vector<Sender> senders;
    receive(messages, senders);
}

void MailSlot::receive(std::vector<std::string>& messages, std::vector<Sender>& senders) {
    if (role_ != IPC_RECEIVER)
        throw IPCException(IPCException::IC_NOT_RECEIVER, name_, QUORIX_HERE);
    // A sender that never stops must not hold the receiver here or grow the lists without end:
    // what is left waits for the next call.
    std::string datagram;
    Sender sender;
    for (std::size_t taken = 0; taken < maxMessagesPerReceive && takeNext(datagram, sender);
         ++taken) {
        messages.push_back(datagram.substr(0, datagram.find('\0')));
        senders.push_back(sender);
    }
}

} // namespace Quorix
