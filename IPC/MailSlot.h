#pragma once

#include "IPC/IPC.h"

#include <optional>
#include <string>
#include <vector>

namespace Quorix {

// A mailslot: a receiver owns a name, and senders write it messages. On Linux it is a Unix
// datagram socket: a system-wide name in the system's mailslot folder (any local account may
// send), a name of one account's agents in that account's own folder; a message is its text and
// a NUL. The broadcast role reaches this machine only. A send waits up to two seconds for room
// in a receiver's full queue, then fails; a receiver that let a send wait that long gets no
// more waits from this process.
//
// On Windows it is the mailslot \\.\mailslot\NAME (\\.\mailslot\Quorix_<userId>_NAME for an
// account's receiver; \\*\mailslot\NAME for the broadcast role). Every local account may send
// to a system-wide name, only the account, SYSTEM and the Administrators to an account's; a
// sender refuses an account's receiver that another account created. Senders write one at a
// time under the named lock "Quorix_MailSlot", waiting for it up to two seconds, and a write
// waits up to two seconds more for room in a full receiver's queue. Windows does not tell who
// sent a message: every Sender comes back with known false.
class MailSlot : public IPC {
public:
    // Who sent a message, as the kernel tells it.
    struct Sender {
        unsigned uid = 0;
        int pid = 0;
        bool known = false;
    };

    // With userId the name is one of that account's receivers; with a session too, one of the
    // receivers of that graphical session's agent (RuntimeFolders::sessionOfDisplay).
    MailSlot(int role, const std::string& name, std::optional<unsigned> userId = std::nullopt,
             const std::string& session = {});
    ~MailSlot() override;
    MailSlot(const MailSlot&) = delete;
    MailSlot& operator=(const MailSlot&) = delete;

    void send(const std::string& text) override;
    // The messages waiting, at most maxMessagesPerReceive of them.
    static constexpr std::size_t maxMessagesPerReceive = 256;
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
    // Writes one datagram to the receiver; false with the system's error number.
    bool deliver(const std::string& datagram, int& error);
    // Takes the next datagram waiting and who sent it; false when none waits.
    bool takeNext(std::string& datagram, Sender& sender);

    // The system's error number for a network that cannot be reached.
    static const int networkUnreachable;

    int handle_ = -1;
    std::string name_;
    std::string path_;
    std::optional<unsigned> userId_;
};

} // namespace Quorix
