/*
 * Tests the named pipe layer: a PipeListener that a service thread accepts one client from, and
 * PipeConnection::connect and readToEnd on the client side, each test using the fixture's fresh
 * runtime folder. The tests check four things. A client is refused with EPERM unless root made the
 * listen() call. readToEnd gives up with ETIMEDOUT even while bytes keep arriving. A reply over
 * the cap fails with EMSGSIZE. A link planted in an open pipe folder is not followed. Each test
 * declares its listener before its service thread, so the std::jthread is joined before the
 * listener it refers to is destroyed.
 */
#include "IPC/NamedPipe.h"
#include "IPC/posix/SocketAddress.h"
#include "System/RuntimeFolders.h"

#include "support/OtherAccount.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Quorix;

namespace {

// Byte limit passed to readToEnd. The cap test sends exactly this many bytes, one more (4097), and
// 1 << 22 = 4194304 bytes.
constexpr std::size_t replyCap = 4096;

class NamedPipeTest : public testing::Test {
protected:
    // Other accounts reach the runtime folders, as they reach /run.
    NamedPipeTest() { ::chmod(runtime.path().c_str(), 0755); }

    // The fixture's runtime folder; its path is made 0755 by the constructor, and the link test
    // builds its folders under it with operator/.
    QuorixTest::RuntimeDir runtime;
};

// A service that takes one connection and hands it to the reply; the thread ends with the test.
std::jthread serveOnce(PipeListener& listener, std::function<void(PipeConnection& client)> reply) {
    // The listener is captured by reference, so it must outlive the thread; the reply is moved in
    // so the caller's function object is not needed afterwards.
    return std::jthread([&listener, reply = std::move(reply)] {
        // When nothing connects before accept's timeout, the reply is skipped and the thread ends
        // by itself, so the jthread's join cannot hang.
        if (const auto client = listener.accept(5000))
            reply(*client);
    });
}

// The socket is bound by root in the root-only folder, but listen() is called by the account:
// the kernel gives the client the credentials of that call.
TEST_F(NamedPipeTest, OnlyAListenerOfRootIsTrusted) {
    // Account 0 must be accepted and the unprivileged account refused, with the same bind by root
    // in both rounds.
    for (const unsigned account : {0u, QuorixTest::nobodyId}) {
        SCOPED_TRACE(account);
        const std::string name = "counters-" + std::to_string(account);
        const std::string folder = RuntimeFolders::systemFolder("pipe");
        ASSERT_FALSE(folder.empty());
        sockaddr_un address;
        // The path is the system pipe folder plus the bare name that connect() is given below, so
        // connect() resolves to this socket.
        ASSERT_TRUE(unixSocketAddress(folder + "/" + name, address));
        const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        {
            // The connect runs inside this scope, while the socket is still listening with the
            // credentials of this account.
            QuorixTest::AccountAtWork listening(
                account, [bound] { return ::listen(bound, 4) == 0 ? 0 : 1; });
            ASSERT_EQ(listening.result(), 0);
            int error = 0;
            const auto connection = PipeConnection::connect(name, error, 2000);
            // Root's listener gives a connection and error 0; the other account's gives nullptr
            // and EPERM.
            EXPECT_EQ(connection != nullptr, account == 0);
            EXPECT_EQ(error, account == 0 ? 0 : EPERM);
        }
        ::close(bound);
    }
}

// One byte now and then keeps the connection alive, but not beyond the client's time.
TEST_F(NamedPipeTest, ADrippingServiceHoldsTheClientNoLongerThanItsTime) {
    PipeListener listener("drip");
    ASSERT_TRUE(listener.ready()) << listener.error();
    // 40 writes with 250 ms sleeps keep the service going about 10 s, well past the 1000 the
    // client gives connect() below.
    constexpr int drops = 40;
    const auto service = serveOnce(listener, [](PipeConnection& client) {
        int error = 0;
        // The loop also stops once a write fails, as it does after the client has given up.
        for (int drop = 0; drop < drops && client.write("1", error); ++drop)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    });
    int error = 0;
    const auto connection = PipeConnection::connect("drip", error, 1000);
    ASSERT_NE(connection, nullptr) << error;
    std::string reply;
    EXPECT_FALSE(connection->readToEnd(reply, replyCap, error));
    EXPECT_EQ(error, ETIMEDOUT);
    // Fewer than 40 bytes arrived, so the read ended on the client's time and not on the service's
    // close.
    EXPECT_LT(reply.size(), static_cast<std::size_t>(drops));
}

TEST_F(NamedPipeTest, AReplyOverTheCapIsRefused) {
    // Each case gives the reply's size, whether the service closes right after sending, and the
    // error readToEnd must report.
    const struct {
        const char* what;
        std::size_t size;
        bool closes;
        int error;
    } cases[] = {
        {"a reply of the cap", replyCap, true, 0},
        {"a byte more", replyCap + 1, true, EMSGSIZE},
        {"a reply that never ends", 1 << 22, false, EMSGSIZE},
    };
    for (const auto& reply : cases) {
        SCOPED_TRACE(reply.what);
        PipeListener listener("counters");
        ASSERT_TRUE(listener.ready()) << listener.error();
        const auto service = serveOnce(listener, [&reply](PipeConnection& client) {
            int error = 0;
            const std::string block(replyCap, 'x');
            // Sends in blocks of at most replyCap: for replyCap + 1 = 4097 that is 4096 bytes and
            // then 1.
            for (std::size_t sent = 0; sent < reply.size;) {
                const std::size_t size = std::min(block.size(), reply.size - sent);
                if (!client.write(block.substr(0, size), error))
                    return;
                sent += size;
            }
            std::string rest;
            // When closes is false, the service holds the connection open by waiting on a 1-byte
            // read, so the client sees no end and must refuse on size alone.
            if (!reply.closes)
                client.read(rest, 1, 5000, error);
        });
        int error = 0;
        const auto connection = PipeConnection::connect("counters", error, 5000);
        ASSERT_NE(connection, nullptr) << error;
        std::string text;
        // readToEnd must succeed exactly in the case that expects no error.
        EXPECT_EQ(connection->readToEnd(text, replyCap, error), reply.error == 0);
        EXPECT_EQ(error, reply.error);
        if (reply.error == 0) {
            EXPECT_EQ(text.size(), replyCap);
        }
    }
}

// An older installation left the pipe folder open to everyone, and another account put a link
// where the counter service's socket goes, to a socket of root's that answers anything.
TEST_F(NamedPipeTest, ALinkPlantedInAnOldOpenFolderLeadsNowhere) {
    // Both folders are made with mode 0 and then opened to 01777, writable by every account with
    // the sticky bit set.
    for (const std::string& open : {runtime / "run", runtime / "run/pipe"})
        ASSERT_TRUE(::mkdir(open.c_str(), 0) == 0 && ::chmod(open.c_str(), 01777) == 0);
    // A root socket listening outside the pipe folder, reached only through the link.
    const std::string elsewhere = runtime / "daemon.socket";
    sockaddr_un address;
    ASSERT_TRUE(unixSocketAddress(elsewhere, address));
    const int daemon = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(daemon, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(daemon, 4), 0);
    // The unprivileged account creates the link at the name the counter service would use; the
    // lambda returns symlink()'s result.
    ASSERT_EQ(QuorixTest::runAsNobody([&] {
                  return ::symlink(elsewhere.c_str(), (runtime / "run/pipe/perfctr").c_str());
              }),
              0);

    int error = 0;
    // connect() must not reach the daemon socket through the link and reports EPERM.
    EXPECT_EQ(PipeConnection::connect("perfctr", error, 1000), nullptr);
    EXPECT_EQ(error, EPERM);
    // A real listener under the same name still comes up despite the planted link, and clients
    // reach it.
    PipeListener service("perfctr");
    EXPECT_TRUE(service.ready()) << service.error();
    EXPECT_NE(PipeConnection::connect("perfctr", error, 1000), nullptr);
    ::close(daemon);
}

} // namespace
