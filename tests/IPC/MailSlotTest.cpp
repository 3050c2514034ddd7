/*
 * Checks local messaging: session names from RuntimeFolders, MailSlot datagram sockets under the
 * runtime folder, the IPCMessage field format, IPCClient and IPCServer. IPCServer listens on its
 * own and hands each message with the right prefix to a callback. Every MailSlotTest gets a fresh
 * runtime folder. IPCServerTest adds a recording logger and collects handler calls under a mutex,
 * so the test thread can wait for them. Several tests fork, run code under other user ids, or fill
 * a receiver's queue. They then check the folders, socket files, modes and owners the code
 * creates.
 */
#include "IPC/MailSlot.h"
#include "IPC/IPCClient.h"
#include "IPC/IPCException.h"
#include "IPC/IPCMessage.h"
#include "IPC/IPCServer.h"
#include "IPC/posix/SocketAddress.h"
#include "Logger/LogSettings.h"
#include "System/RuntimeFolders.h"

#include "support/FileEntry.h"
#include "support/OtherAccount.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Quorix;
using QuorixTest::describeEntry;

namespace {

class MailSlotTest : public testing::Test {
protected:
    QuorixTest::RuntimeDir runtime;
};

// Returns the IPCException that was thrown, or IPCException(-1) when nothing was thrown. Other
// exception types pass through.
template <class Action> IPCException failureOf(Action action) {
    try {
        action();
    } catch (const IPCException& failure) {
        return failure;
    }
    return IPCException(-1);
}

// Every screen of a display is one session; the name becomes a folder, so nothing else passes.
TEST(SessionNames, OneForEachDisplayAndNothingElse) {
    // The screen number is dropped (":7.1" gives display-7) and so are leading zeros. "unix" in
    // any case counts as no host, and other hosts are lowercased. Rejected inputs give "": an
    // empty or non-numeric display, path characters, seven digits, a bracketed address, a double
    // dot, and a 33-character host.
    const std::pair<std::string, std::string> cases[] = {
        {":0", "display-0"},
        {":7.1", "display-7"},
        {"unix:7", "display-7"},
        {"UNIX:7", "display-7"},
        {":07", "display-7"},
        {"Host.Example:10.0", "display-host.example-10"},
        {"localhost:10", "display-localhost-10"},
        {"", ""},
        {":", ""},
        {":x", ""},
        {"../..:1", ""},
        {"a/b:1", ""},
        {":1234567", ""},
        {"[::1]:0", ""},
        {"a..b:1", ""},
        {std::string(33, 'h') + ":1", ""},
    };
    for (const auto& [display, session] : cases) {
        SCOPED_TRACE(display);
        EXPECT_EQ(RuntimeFolders::sessionOfDisplay(display), session);
        if (!session.empty()) {
            EXPECT_TRUE(RuntimeFolders::isSessionName(session));
        }
    }
    // Only well-formed lowercase display-... names pass, so path pieces and upper case are refused
    // as folder names.
    for (const char* name :
         {"", "mailslot", "lock", "display-", "display-../x", "display-a/b", "display-A"})
        EXPECT_FALSE(RuntimeFolders::isSessionName(name)) << name;
}

TEST_F(MailSlotTest, ASessionsReceiverLiesInThatSessionsFolderOnly) {
    MailSlot seven(IPC_RECEIVER, "Recorder_x", ::geteuid(), "display-7");
    // The lambda counts either a false return or an IPCException as a failed delivery.
    const auto sent = [](const std::string& session) {
        try {
            return IPCClient("Recorder_x", ::geteuid(), session).send("COMMAND", "a", "b", "");
        } catch (const IPCException&) {
            return false;
        }
    };
    EXPECT_TRUE(sent("display-7"));
    EXPECT_FALSE(sent(""));
    EXPECT_FALSE(sent("display-8"));
    // A session that is not a valid name is refused when the MailSlot is constructed.
    EXPECT_THROW(MailSlot(IPC_RECEIVER, "Recorder_x", ::geteuid(), "../lock"), IPCException);
    std::vector<std::string> messages;
    // Only the one message sent to display-7 arrived.
    seven.receive(messages);
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(MailSlotTest, SendingToNobodyFails) {
    MailSlot sender(IPC_SENDER, "Vigilo_nobody");
    // With no receiver socket, the send fails with IC_CANNOT_SEND, carrying the system's text for
    // a missing file.
    const auto failure = failureOf([&] { sender.send("hello"); });
    EXPECT_EQ(failure.code(), IPCException::IC_CANNOT_SEND);
    EXPECT_EQ(failure.message(), "No such file or directory");
}

TEST_F(MailSlotTest, MessagesArriveInOrderWithTheirSender) {
    MailSlot receiver(IPC_RECEIVER, "Recorder_test user");
    std::vector<std::string> messages;
    // receive on an empty queue returns at once with nothing instead of blocking.
    receiver.receive(messages);
    EXPECT_TRUE(messages.empty());

    MailSlot sender(IPC_SENDER, "Recorder_test user");
    // The empty message arrives as its own entry, and order is kept. Each entry carries the
    // sending process's uid and pid.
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
    // Mode 0666 on the socket file lets any account connect to this shared receiver.
    ASSERT_EQ(::stat((runtime / "run/mailslot/Recorder_test user").c_str(), &socketFile), 0);
    EXPECT_EQ(socketFile.st_mode & 0777, 0666u);
}

TEST_F(MailSlotTest, RolesAreChecked) {
    MailSlot receiver(IPC_RECEIVER, "roles");
    MailSlot sender(IPC_SENDER, "roles");
    std::vector<std::string> messages;
    // A receiver cannot send and a sender cannot receive; each gets its own code.
    EXPECT_EQ(failureOf([&] { receiver.send("x"); }).code(), IPCException::IC_NOT_SENDER);
    EXPECT_EQ(failureOf([&] { sender.receive(messages); }).code(), IPCException::IC_NOT_RECEIVER);
}

TEST_F(MailSlotTest, MessagesCrossProcesses) {
    MailSlot receiver(IPC_RECEIVER, "Quorix_Core");
    const pid_t child = ::fork();
    // _exit in the child skips the parent's test teardown and static destructors; the exit status
    // reports whether the send threw.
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
    // The pid recorded for the sender is the child's, not the parent's.
    EXPECT_EQ(senders.at(0).pid, child);
}

TEST_F(MailSlotTest, StaleSocketIsReplacedAndALiveOneKept) {
    {
        // A second receiver of the same name fails while the first still lives.
        MailSlot first(IPC_RECEIVER, "busy");
        EXPECT_EQ(failureOf([] { MailSlot second(IPC_RECEIVER, "busy"); }).code(),
                  IPCException::IC_CANNOT_CREATE_COMM);
    }
    // A receiver that died leaves its socket file behind.
    const std::string path = runtime / "run/mailslot/stale";
    // Binding and then closing leaves a socket file that nobody listens on. The new receiver must
    // replace that file instead of failing as it did above.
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

// A receiver whose queue stays full fails the send that waited out its bound, and the sends
// after it at once: in a child, whose alarm ends sends that would wait each.
TEST_F(MailSlotTest, AReceiverThatNeverDrainsHoldsItsSenderOnceAtMost) {
    MailSlot receiver(IPC_RECEIVER, "stuck");
    const auto delivered = [](MailSlot& sender) {
        try {
            sender.send("registration");
            return true;
        } catch (const IPCException&) {
            return false;
        }
    };
    EXPECT_EQ(QuorixTest::runAs(::geteuid(),
                                [&] {
                                    MailSlot sender(IPC_SENDER, "stuck");
                                    int queued = 0;
                                    // Sending stops at the first failure, which is the one that
                                    // waited out its bound. If all 1000 sends were accepted, the
                                    // queue never filled and the child returns 1.
                                    while (queued < 1000 && delivered(sender))
                                        ++queued;
                                    if (queued == 1000)
                                        return 1;
                                    // Every later send must fail too; if any succeeds, the child
                                    // returns 2.
                                    for (int later = 0; later < 20; ++later)
                                        if (delivered(sender))
                                            return 2;
                                    return 0;
                                }),
              0);
}

// The handler does nothing. Installing it stops SIGUSR1 from ending the process, and since no
// SA_RESTART flag is set, a blocking call it hits returns early.
extern "C" void noticeSignal(int) {}

// A signal that comes while a send waits for room cuts the wait short, not the send.
TEST_F(MailSlotTest, ASignalDoesNotEndTheWaitForRoom) {
    MailSlot receiver(IPC_RECEIVER, "busy");
    sockaddr_un address;
    ASSERT_TRUE(unixSocketAddress(runtime / "run/mailslot/busy", address));
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Two-byte datagrams ("x" plus its terminating NUL) fill the receiver's queue until the kernel
    // refuses without waiting, capped at 1000.
    for (int queued = 0; queued < 1000 && ::send(filler, "x", 2, MSG_DONTWAIT) == 2; ++queued) {
    }
    ::close(filler);
    struct sigaction notice {};
    struct sigaction previous {};
    notice.sa_handler = noticeSignal;
    ASSERT_EQ(::sigaction(SIGUSR1, &notice, &previous), 0);

    // The promise hands the sending thread's id to this thread, so the signals go to that thread
    // alone.
    std::promise<pthread_t> started;
    auto sending = std::async(std::launch::async, [&] {
        started.set_value(::pthread_self());
        try {
            MailSlot(IPC_SENDER, "busy").send("after the signals");
            return true;
        } catch (const IPCException&) {
            return false;
        }
    });
    const pthread_t sender = started.get_future().get();
    // Ten signals come 50 ms apart. The receive after them drains the queue and makes room, so the
    // send is expected to succeed in the end.
    for (int signal = 0; signal < 10; ++signal) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::pthread_kill(sender, SIGUSR1);
    }
    std::vector<std::string> messages;
    receiver.receive(messages);
    EXPECT_TRUE(sending.get());
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// A user's receiver lies in that user's own folder, made by the user's agent: root's messages
// reach it, another account cannot even address it.
TEST_F(MailSlotTest, AUsersReceiverTakesRootsMessagesAndNoOtherAccounts) {
    // Mode 0755 lets account 4242 pass through the runtime folder to its own folder.
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
    constexpr unsigned user = 4242;
    const std::string folder = runtime / ("user/" + std::to_string(user));
    ASSERT_TRUE(::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), user, user) == 0);
    const std::string path = folder + "/quorix/mailslot/Vigilo_4242";
    // The agent runs as 4242 and returns 0 only when it receives exactly "from root" with sender
    // uid 0. It returns 1 on a timeout and 3 on an IPCException.
    QuorixTest::AccountAtWork agent(user, [&] {
        try {
            MailSlot receiver(IPC_RECEIVER, "Vigilo_4242", user);
            std::vector<std::string> messages;
            std::vector<MailSlot::Sender> senders;
            if (!receiver.waitForMessage(5000))
                return 1;
            receiver.receive(messages, senders);
            return messages == std::vector<std::string>{"from root"} && senders[0].uid == 0 ? 0 : 2;
        } catch (const IPCException&) {
            return 3;
        }
    });
    // Polls for up to 500 tries, 10 ms apart, until the agent's socket file appears.
    for (int wait = 0; wait < 500 && describeEntry(path) == "missing"; ++wait)
        ::usleep(10000);
    for (const std::string& level : {folder + "/quorix", folder + "/quorix/mailslot"})
        EXPECT_EQ(describeEntry(level), "folder 0700 4242");
    // The folders and the socket are created private to 4242, so reaching the socket needs the
    // rights of that account or root.
    EXPECT_EQ(describeEntry(path), "socket 0600 4242");

    EXPECT_EQ(QuorixTest::runAsNobody([&] {
                  try {
                      MailSlot(IPC_SENDER, "Vigilo_4242", user).send("from nobody");
                      return 1;
                  } catch (const IPCException&) {
                  }
                  sockaddr_un address;
                  const int raw = ::socket(AF_UNIX, SOCK_DGRAM, 0);
                  // As nobody, a raw sendto must be refused with EACCES; the 12 bytes are the 11
                  // characters plus their NUL.
                  if (!unixSocketAddress(path, address) ||
                      ::sendto(raw, "from nobody", 12, 0,
                               reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0 ||
                      errno != EACCES)
                      return 2;
                  return 0;
              }),
              0);
    // Root can still reach the user's receiver through the 0700 folders.
    EXPECT_NO_THROW(MailSlot(IPC_SENDER, "Vigilo_4242", user).send("from root"));
    EXPECT_EQ(agent.result(), 0);
}

// Root sends to a receiver in the user's folder, which the user controls: a link put there in
// the receiver's place leads to no other account's receiver.
TEST_F(MailSlotTest, SendingToAUserFollowsNoLinkThatUserPlanted) {
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
    constexpr unsigned user = 4242;
    MailSlot victim(IPC_RECEIVER, "Vigilo_victim", ::geteuid());
    const std::string victimPath =
        runtime / ("user/" + std::to_string(::geteuid()) + "/quorix/mailslot/Vigilo_victim");
    const std::string folder = runtime / ("user/" + std::to_string(user));
    ASSERT_TRUE(::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), user, user) == 0);
    ASSERT_EQ(
        QuorixTest::runAs(
            user,
            [&] {
                // Runs as the user and returns 0 only when both folders are made and the symlink
                // call succeeds.
                for (const std::string& level : {folder + "/quorix", folder + "/quorix/mailslot"})
                    if (::mkdir(level.c_str(), 0700) != 0)
                        return 1;
                return ::symlink(victimPath.c_str(),
                                 (folder + "/quorix/mailslot/Recorder_4242").c_str());
            }),
        0);

    IPCClient monitor("Recorder_4242", user);
    // The send through the planted link must fail, and the victim's receiver must get nothing.
    EXPECT_FALSE(monitor.send("COMMAND", "data file", "get_target", ""));
    std::vector<std::string> messages;
    victim.receive(messages);
    EXPECT_TRUE(messages.empty());
}

TEST(IPCMessage, Format) {
    // Each message starts with "Quorix" and each of the four fields follows with an escape byte
    // after it, empty fields included.
    EXPECT_EQ(IPCMessage::build("LOGMSG", "", "x", ""), "Quorix\x1BLOGMSG\x1B\x1Bx\x1B");
    EXPECT_EQ(IPCMessage::build("RUN_PROG", "disabler", "a b", "four"), "Quorix\x1BRUN_PROG\x1B"
                                                                        "disabler\x1B"
                                                                        "a b\x1B"
                                                                        "four\x1B");
    using Fields = std::array<std::string, 4>;
    // Trailing fields that are missing parse as empty, and a message with any other prefix gives
    // nullopt.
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

    // Called on the server's listener thread. It appends under the mutex and wakes any waiter.
    void received(const std::string& command, const std::string& field2, const std::string& field3,
                  const std::string& field4) {
        std::lock_guard<std::mutex> hold(guard);
        calls.push_back({command, field2, field3, field4});
        arrived.notify_all();
    }
    bool waitForCalls(std::size_t count) {
        std::unique_lock<std::mutex> hold(guard);
        // The predicate also covers calls that arrived before the wait began. The result is false
        // when fewer than count calls arrive within five seconds.
        return arrived.wait_for(hold, std::chrono::seconds(5),
                                [&] { return calls.size() >= count; });
    }

    QuorixTest::RecordingLogger recording;
    std::mutex guard;
    std::condition_variable arrived;
    std::vector<std::array<std::string, 4>> calls;
};

TEST_F(IPCServerTest, HandsQuorixMessagesToTheHandler) {
    // Messages go in the order foreign, client, short. The foreign one is only logged, so exactly
    // two calls reach the handler.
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
    // Stopping before reading calls means the listener thread no longer appends while the checks
    // run.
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

// The monitor registers every matched process with the user's recorder in one go; the kernel
// queues only a few datagrams per receiver (net.unix.max_dgram_qlen).
TEST_F(IPCServerTest, ABurstOfRegistrationsArrivesWhole) {
    // All 300 sends must succeed and arrive in order, far more than the kernel queues at once, so
    // each send waits for room instead of being dropped.
    constexpr int burst = 300;
    const unsigned user = ::geteuid();
    IPCServer recorder(
        "Recorder_burst", recording.logger,
        [this](const std::string& a, const std::string& b, const std::string& c,
               const std::string& d) { received(a, b, c, d); },
        user);
    IPCClient monitor("Recorder_burst", user);
    int sent = 0;
    for (int registration = 0; registration < burst; ++registration)
        sent += monitor.send("COMMAND", std::to_string(registration), "", "") ? 1 : 0;
    EXPECT_EQ(sent, burst);
    ASSERT_TRUE(waitForCalls(burst)) << calls.size() << " arrived";
    recorder.stop();
    for (int registration = 0; registration < burst; ++registration)
        EXPECT_EQ(calls[registration][1], std::to_string(registration));
}

TEST_F(IPCServerTest, ClientWithoutReceiverReportsFalse) {
    // No receiver named Quorix_Core exists in this fresh runtime folder, so send reports false
    // rather than throwing.
    IPCClient client("Quorix_Core");
    EXPECT_FALSE(client.send("LOGMSG", "", "x", ""));
}

} // namespace
