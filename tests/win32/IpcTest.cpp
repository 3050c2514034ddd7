// Tests of the Windows halves of the mailslot, the named pipe and the TCP stream.
#include "IPC/IPCException.h"
#include "IPC/MailSlot.h"
#include "IPC/NamedPipe.h"
#include "IPC/TcpStream.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

using namespace Quorix;

namespace {

// Appends the current process id to the base name, so separate test runs on one machine use
// different mailslot and pipe names. For example, "quorix-test-order" in process 4242 becomes
// "quorix-test-order-4242".
std::string uniqueName(const std::string& base) {
    return base + "-" + std::to_string(::GetCurrentProcessId());
}

// Looks up wine_get_version among ntdll's exports and reports true only when that lookup succeeds.
bool underWine() {
    return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// Turns a send into a code for EXPECT_EQ. It gives the IPCException's code when send throws one
// and IC_NONE when send returns normally. Other exception types are not caught and pass through to
// the test.
int sendFailure(MailSlot& slot, const std::string& text) {
    try {
        slot.send(text);
    } catch (const IPCException& failure) {
        return failure.code();
    }
    return IPCException::IC_NONE;
}

// Checks that messages keep their send order and that one receive returns at most
// MailSlot::maxMessagesPerReceive of them, leaving the rest queued for the next call.
TEST(MailSlotWindows, MessagesArriveInOrderAndAtMost256PerReceive) {
    const std::string name = uniqueName("quorix-test-order");
    MailSlot receiver(IPC_RECEIVER, name);
    MailSlot sender(IPC_SENDER, name);
    std::vector<std::string> messages;
    // On an empty slot, receive returns with nothing instead of blocking, and a zero-millisecond
    // wait reports no message at once.
    receiver.receive(messages);
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(receiver.waitForMessage(0));
    // More than one receive takes, fewer than Wine's mailslot queue holds.
    for (int i = 0; i < 260; ++i)
        sender.send("m" + std::to_string(i));
    EXPECT_TRUE(receiver.waitForMessage(1000));
    std::vector<MailSlot::Sender> senders;
    // This form of receive also fills one Sender per message, which is how senders.front() below
    // refers to the first message's sender.
    receiver.receive(messages, senders);
    // With 260 queued, the first call is expected to return exactly 256 messages, m0 through m255.
    ASSERT_EQ(messages.size(), MailSlot::maxMessagesPerReceive);
    EXPECT_EQ(messages.front(), "m0");
    EXPECT_EQ(messages.back(), "m255");
    EXPECT_FALSE(senders.front().known) << "Windows does not name a mailslot's sender";
    // Cleared so that the size check below counts only what the second receive returns.
    messages.clear();
    receiver.receive(messages);
    // The second call gets the remaining 260 - 256 = 4 messages, the last being m259.
    ASSERT_EQ(messages.size(), 4U);
    EXPECT_EQ(messages.back(), "m259");
}

// Covers four refusals: a receiver sending, a sender receiving, a send to a name nobody receives
// on, and a second receiver for a name already held. Each must throw with its own IPCException
// code.
TEST(MailSlotWindows, WrongRoleAndMissingReceiverFail) {
    const std::string name = uniqueName("quorix-test-roles");
    MailSlot receiver(IPC_RECEIVER, name);
    EXPECT_EQ(sendFailure(receiver, "x"), IPCException::IC_NOT_SENDER);
    MailSlot sender(IPC_SENDER, name);
    std::vector<std::string> messages;
    try {
        sender.receive(messages);
        ADD_FAILURE() << "a sender received";
    } catch (const IPCException& failure) {
        EXPECT_EQ(failure.code(), IPCException::IC_NOT_RECEIVER);
    }
    // No receiver was ever created under this name, so the send has nowhere to go and must report
    // IC_CANNOT_SEND.
    MailSlot nobody(IPC_SENDER, uniqueName("quorix-test-nobody"));
    EXPECT_EQ(sendFailure(nobody, "x"), IPCException::IC_CANNOT_SEND);
    // A live receiver keeps its name.
    try {
        // `receiver` still holds `name` at this point, so constructing this second receiver is
        // expected to throw.
        MailSlot second(IPC_RECEIVER, name);
        ADD_FAILURE() << "two receivers of one name";
    } catch (const IPCException& failure) {
        EXPECT_EQ(failure.code(), IPCException::IC_CANNOT_CREATE_COMM);
    }
}

// Each message is expected to be cut at its first NUL byte, and an empty send arrives as an empty
// message rather than being dropped.
TEST(MailSlotWindows, MessageEndsAtItsFirstNul) {
    const std::string name = uniqueName("quorix-test-nul");
    MailSlot receiver(IPC_RECEIVER, name);
    MailSlot sender(IPC_SENDER, name);
    // The length argument keeps all 12 bytes, including the NUL at index 6 and "after". A plain
    // literal would stop at the NUL.
    sender.send(std::string("before\0after", 12));
    sender.send("");
    std::vector<std::string> messages;
    receiver.receive(messages);
    EXPECT_EQ(messages, (std::vector<std::string>{"before", ""}));
}

// Runs three rounds on one listener, so the listener is shown to accept again after each
// connection ends. readToEnd with a limit of 1024 takes replies of 3 and exactly 1024 bytes. For
// 5000 bytes it fails with ERROR_MORE_DATA.
TEST(NamedPipeWindows, OneRequestOneReplyAndBoundedReplies) {
    const std::string name = uniqueName("quorix-test-pipe");
    PipeListener listener(name);
    ASSERT_TRUE(listener.ready()) << listener.error();
    for (const std::size_t replySize : {std::size_t{3}, std::size_t{1024}, std::size_t{5000}}) {
        // A failed ASSERT inside this lambda only returns from the lambda. The test then sees the
        // failure as client-side errors rather than stopping at once.
        std::thread service([&] {
            auto connection = listener.accept(30000);
            ASSERT_TRUE(connection);
            std::string request;
            int error = 0;
            ASSERT_TRUE(connection->read(request, 100, 30000, error));
            EXPECT_EQ(request, "ask");
            EXPECT_TRUE(connection->write(std::string(replySize, 'r'), error));
        });
        int error = 0;
        auto client = PipeConnection::connect(name, error, 30000);
        ASSERT_TRUE(client) << error;
        ASSERT_TRUE(client->write("ask", error));
        std::string reply;
        // For the three sizes, 3 and 1024 fit within the limit and 5000 does not.
        const bool fits = replySize <= 1024;
        EXPECT_EQ(client->readToEnd(reply, 1024, error), fits) << replySize;
        if (fits)
            EXPECT_EQ(reply, std::string(replySize, 'r'));
        else
            EXPECT_EQ(error, ERROR_MORE_DATA);
        // Joined before the next round, so each round's accept is finished before the next client
        // connects.
        service.join();
    }
    int error = 0;
    // Nothing listens on this name, so the connect must give up within its 100 ms bound and return
    // null.
    EXPECT_FALSE(PipeConnection::connect(uniqueName("quorix-test-none"), error, 100));
    // A name containing a backslash is expected to be refused.
    EXPECT_FALSE(PipeConnection::connect("a\\b", error, 100));
}

TEST(NamedPipeWindows, LiveListenerKeepsItsName) {
    if (underWine())
        GTEST_SKIP() << "Wine makes another instance despite FILE_FLAG_FIRST_PIPE_INSTANCE";
    const std::string name = uniqueName("quorix-test-first");
    PipeListener listener(name);
    ASSERT_TRUE(listener.ready()) << listener.error();
    // The first listener is still alive, so this one must not become ready and must report the
    // exact error text below.
    PipeListener second(name);
    EXPECT_FALSE(second.ready());
    EXPECT_EQ(second.error(), "another listener has the name");
}

// The service accepts and then never writes. The client's readToEnd must therefore end with
// WAIT_TIMEOUT, bounded by the 300 ms given to connect, instead of waiting forever.
TEST(NamedPipeWindows, SilentServiceCannotHoldTheClient) {
    const std::string name = uniqueName("quorix-test-silent");
    PipeListener listener(name);
    ASSERT_TRUE(listener.ready()) << listener.error();
    std::unique_ptr<PipeConnection> held;
    // The connection is stored in `held`, outside the thread, so the server end outlives the
    // thread. The client then sees a silent peer, not one that has closed.
    std::thread service([&] { held = listener.accept(30000); });
    int error = 0;
    auto client = PipeConnection::connect(name, error, 300);
    ASSERT_TRUE(client) << error;
    service.join();
    std::string reply;
    EXPECT_FALSE(client->readToEnd(reply, 1024, error));
    EXPECT_EQ(error, WAIT_TIMEOUT);
}

// A client may give up while the service is busy with another: the service must go on.
TEST(NamedPipeWindows, ClientThatLeftBeforeItsAcceptStopsNoLaterClient) {
    const std::string name = uniqueName("quorix-test-gone");
    PipeListener listener(name);
    ASSERT_TRUE(listener.ready()) << listener.error();
    int error = 0;
    // This first client is dropped at the end of this statement, so its pipe instance is abandoned
    // before any accept takes it.
    ASSERT_TRUE(PipeConnection::connect(name, error, 3000)) << error;
    std::thread service([&] {
        // Makes up to 20 accepts of 500 ms each. An accept may return the abandoned connection, or
        // none, and the loop moves on. It answers "ok" only to a connection that brings "ask",
        // then returns.
        for (int attempt = 0; attempt < 20; ++attempt) {
            auto connection = listener.accept(500);
            std::string request;
            if (connection && connection->read(request, 100, 3000, error) && request == "ask") {
                connection->write("ok", error);
                return;
            }
        }
    });
    auto client = PipeConnection::connect(name, error, 5000);
    std::string reply;
    // Short-circuits, so `error` holds the code of the first step that failed, which the final
    // expectation prints.
    const bool answered = client && client->write("ask", error) &&
                          client->readToEnd(reply, 100, error) && reply == "ok";
    // Joined before the check, so the service thread has finished whichever way the exchange went.
    service.join();
    EXPECT_TRUE(answered) << error;
}

// Port 0 lets the system choose a free port, which listener.port() reports. The peer sends only
// two bytes and then ends. So receiveExactly(4) must report Closed, while `reply` still keeps the
// two bytes that did arrive.
TEST(TcpStreamWindows, ExchangeAndPeerThatEnds) {
    TcpListener listener;
    std::string error;
    ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    std::thread peer([&] {
        auto connection = listener.accept(30000);
        ASSERT_TRUE(connection);
        std::string text;
        EXPECT_EQ(connection->receiveExactly(4, text, 30000, {}), NetResult::Ok);
        EXPECT_EQ(text, "ping");
        EXPECT_EQ(connection->sendAll("po", 30000, {}), NetResult::Ok);
    });
    auto stream = TcpStream::connect("127.0.0.1", listener.port(), 30000, {}, error);
    ASSERT_TRUE(stream) << error;
    // peer() is expected as "address:port" of the listener the stream connected to.
    EXPECT_EQ(stream->peer(), "127.0.0.1:" + std::to_string(listener.port()));
    EXPECT_EQ(stream->sendAll("ping", 30000, {}), NetResult::Ok);
    std::string reply;
    EXPECT_EQ(stream->receiveExactly(4, reply, 30000, {}), NetResult::Closed);
    EXPECT_EQ(reply, "po");
    peer.join();
}

} // namespace
