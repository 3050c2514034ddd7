#pragma once

#include "IPC/IPC.h"
#include "System/Monopoly.h"

#include <string>
#include <vector>

namespace Quorix {

// A mailslot: a receiver owns a name, any local process can send it messages. On Linux it is a
// Unix datagram socket $QUORIX_RUNTIME_DIR/mailslot/NAME (mode 0666); a message is its text and
// a NUL. The broadcast role reaches this machine only. Sending never blocks: a receiver whose
// queue is full makes the send fail.
class MailSlot : public IPC {
public:
    // Who sent a message, as the kernel tells it.
    struct Sender {
        unsigned uid = 0;
        int pid = 0;
        bool known = false;
    };

    MailSlot(int role, const std::string& name);
    ~MailSlot() override;
    MailSlot(const MailSlot&) = delete;
    MailSlot& operator=(const MailSlot&) = delete;

    void send(const std::string& text) override;
    void receive(std::vector<std::string>& messages) override;
    // The same, with each message's sender in a parallel list.
    void receive(std::vector<std::string>& messages, std::vector<Sender>& senders);
    // Waits up to the given time for a message; true when one waits.
    bool waitForMessage(int milliseconds);

    const std::string& name() const { return name_; }

private:
    void createReceiver();
    void openSender();
    void closeHandle();

    int handle_ = -1;
    std::string name_;
    std::string path_;
    Monopoly senderLock_;
};

} // namespace Quorix
