#include "IPC/MailSlot.h"
#include "IPC/IPCClient.h"
#include "IPC/IPCException.h"
#include "IPC/IPCMessage.h"
#include "IPC/IPCServer.h"
#include "Logger/LogSettings.h"

#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorix;

namespace {

class MailSlotTest : public testing::Test {
protected:
    QuorixTest::RuntimeDir runtime;
};

template <class Action> IPCException failureOf(Action action) {
    try {
        action();
    } catch (const IPCException& failure) {
        return failure;
    }
    return IPCException(-1);
}

TEST_F(MailSlotTest, SendingToNobodyFails) {
    MailSlot sender(IPC_SENDER, "Vigilo_nobody");
    const auto failure = failureOf([&] { sender.send("hello"); });
    EXPECT_EQ(failure.code(), IPCException::IC_CANNOT_SEND);
    EXPECT_EQ(failure.message(), "No such file or directory");
}

TEST_F(MailSlotTest, MessagesArriveInOrderWithTheirSender) {
    MailSlot receiver(IPC_RECEIVER, "Recorder_test user");
    std::vector<std::string> messages;
    receiver.receive(messages);
    EXPECT_TRUE(messages.empty());

    MailSlot sender(IPC_SENDER, "Recorder_test user");
    for (const char* text : {"one", "", "three"})
        sender.send(text);
    std::vector<MailSlot::Sender> senders;
    receiver.receive(messages, senders);
    EXPECT_EQ(messages, (std::vector<std::string>{"one", "", "three"}));
    ASSERT_EQ(senders.size(), 3u);
    EXPECT_TRUE(senders[0].known);
    EXPECT_EQ(senders[0].uid, ::getuid());
    EXPECT_EQ(senders[0].pid, ::getpid());

    struct stat socketFile {};
    ASSERT_EQ(::stat((runtime / "run/mailslot/Recorder_test user").c_str(), &socketFile), 0);
    EXPECT_EQ(socketFile.st_mode & 0777, 0666u);
}

TEST_F(MailSlotTest, RolesAreChecked) {
    MailSlot receiver(IPC_RECEIVER, "roles");
    MailSlot sender(IPC_SENDER, "roles");
    std::vector<std::string> messages;
    EXPECT_EQ(failureOf([&] { receiver.send("x"); }).code(), IPCException::IC_NOT_SENDER);
    EXPECT_EQ(failureOf([&] { sender.receive(messages); }).code(), IPCException::IC_NOT_RECEIVER);
}

TEST_F(MailSlotTest, MessagesCrossProcesses) {
    MailSlot receiver(IPC_RECEIVER, "Quorix_Core");
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            MailSlot sender(IPC_SENDER, "Quorix_Core");
            sender.send("from the child");
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> messages;
    std::vector<MailSlot::Sender> senders;
    ASSERT_TRUE(receiver.waitForMessage(1000));
    receiver.receive(messages, senders);
    EXPECT_EQ(messages, std::vector<std::string>{"from the child"});
    EXPECT_EQ(senders.at(0).pid, child);
}

TEST_F(MailSlotTest, StaleSocketIsReplacedAndALiveOneKept) {
    {
        MailSlot first(IPC_RECEIVER, "busy");
        EXPECT_EQ(failureOf([] { MailSlot second(IPC_RECEIVER, "busy"); }).code(),
                  IPCException::IC_CANNOT_CREATE_COMM);
    }
    // A receiver that died leaves its socket file behind.
    const std::string path = runtime / "run/mailslot/stale";
    const int dead = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(dead);
    MailSlot receiver(IPC_RECEIVER, "stale");
    MailSlot(IPC_SENDER, "stale").send("after restart");
    std::vector<std::string> messages;
    receiver.receive(messages);
    EXPECT_EQ(messages, std::vector<std::string>{"after restart"});
}

TEST(IPCMessage, Format) {
    EXPECT_EQ(IPCMessage::build("LOGMSG", "", "x", ""), "Quorix\x1BLOGMSG\x1B\x1Bx\x1B");
    EXPECT_EQ(IPCMessage::build("RUN_PROG", "disabler", "a b", "four"), "Quorix\x1BRUN_PROG\x1B"
                                                                        "disabler\x1B"
                                                                        "a b\x1B"
                                                                        "four\x1B");
    using Fields = std::array<std::string, 4>;
    EXPECT_EQ(IPCMessage::parse("Quorix\x1B"
                                "A\x1B"),
              (Fields{"A", "", "", ""}));
    EXPECT_EQ(IPCMessage::parse(IPCMessage::build("C", "2", "3", "4")),
              (Fields{"C", "2", "3", "4"}));
    EXPECT_EQ(IPCMessage::parse("Other\x1B"
                                "A\x1B"),
              std::nullopt);
}

class IPCServerTest : public MailSlotTest {
protected:
    void SetUp() override { setDebugLevel(5); }

    void received(const std::string& command, const std::string& field2, const std::string& field3,
                  const std::string& field4) {
        std::lock_guard<std::mutex> hold(guard);
        calls.push_back({command, field2, field3, field4});
        arrived.notify_all();
    }
    bool waitForCalls(std::size_t count) {
        std::unique_lock<std::mutex> hold(guard);
        return arrived.wait_for(hold, std::chrono::seconds(5),
                                [&] { return calls.size() >= count; });
    }

    QuorixTest::RecordingLogger recording;
    std::mutex guard;
    std::condition_variable arrived;
    std::vector<std::array<std::string, 4>> calls;
};

TEST_F(IPCServerTest, HandsQuorixMessagesToTheHandler) {
    IPCServer server("Vigilo_tester", recording.logger,
                     [this](const std::string& a, const std::string& b, const std::string& c,
                            const std::string& d) { received(a, b, c, d); });
    MailSlot raw(IPC_SENDER, "Vigilo_tester");
    raw.send("Other\x1BRUN_PROG\x1B");
    IPCClient client("Vigilo_tester");
    EXPECT_TRUE(client.send("RUN_PROG", "disabler", "/var/tmp/quorix/disable-1.request", ""));
    raw.send("Quorix\x1B"
             "A\x1B");
    ASSERT_TRUE(waitForCalls(2));
    server.stop();
    EXPECT_EQ(calls[0], (std::array<std::string, 4>{"RUN_PROG", "disabler",
                                                    "/var/tmp/quorix/disable-1.request", ""}));
    EXPECT_EQ(calls[1], (std::array<std::string, 4>{"A", "", "", ""}));
    EXPECT_TRUE(
        recording.messenger->contains("IPC: The message was not adressed to Quorix. Ignoring it."));
    EXPECT_TRUE(recording.messenger->contains("IPC: Created server \"Vigilo_tester\"."));
    EXPECT_TRUE(recording.messenger->contains("IPC: Exitited IPC listener."));
    EXPECT_TRUE(recording.messenger->contains("IPC: Stopped server \"Vigilo_tester\"."));
}

TEST_F(IPCServerTest, ClientWithoutReceiverReportsFalse) {
    IPCClient client("Quorix_Core");
    EXPECT_FALSE(client.send("LOGMSG", "", "x", ""));
}

} // namespace
