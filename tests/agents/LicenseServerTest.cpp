#include "LicenseServer.h"
#include "ServerJob.h"
#include "disabler/LicenseRemover.h"
#include "disabler/LicenseServerClient.h"
#include "disabler/ServerJobSender.h"
#include "disabler/StepQueues.h"
#include "support/LoopbackConnection.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Quorix;

namespace {

// Every test listens and connects on IPv4 loopback. failureText appends this address, so the
// client's error messages are expected to end with it.
const std::string host = "127.0.0.1";
// Thirteen bytes long, which is why every script and Peer::submit read exactly 13 bytes before
// replying.
const std::string request = "CMD_LM_RM_REQ";
// The server's reply to the request word. Only after it does the client send the length prefix and
// the job.
const std::string begin = "CMD_LM_RM_BEG";

// A scripted server for one connection on an ephemeral port.
class StandInServer {
public:
    using Script = std::function<void(TcpStream&)>;

    // Listening on port 0 lets the system pick a free port, which port() reads back. The thread
    // waits up to 20 seconds for a single connection and runs the script only if one arrives.
    // EXPECT is used rather than ASSERT because a constructor cannot return out of the test.
    explicit StandInServer(Script script) {
        std::string error;
        EXPECT_TRUE(listener_.listen(host, 0, error)) << error;
        // The script is captured by copy so the thread does not depend on the caller's argument.
        // `this` is captured too, so listener_ must outlive the thread, which the joining
        // destructor ensures.
        thread_ = std::thread([this, script] {
            if (auto stream = listener_.accept(20000))
                script(*stream);
        });
    }
    // Joining here blocks until the script has finished. Each case's exchange is therefore over
    // before the next case builds its own server and client.
    ~StandInServer() { thread_.join(); }
    int port() const { return listener_.port(); }

private:
    // Declared before thread_, so it is already listening when the constructor body starts the
    // accepting thread.
    TcpListener listener_;
    std::thread thread_;
};

// Reads up to count bytes with a 10-second bound and returns whatever text holds afterwards. The
// success result is not checked, so a close or timeout yields a shorter string, which the callers
// compare or ignore.
std::string receive(TcpStream& stream, std::size_t count) {
    std::string text;
    stream.receiveExactly(count, text, 10000, {});
    return text;
}

// Until the client has given up and closed its end.
void awaitClientClose(TcpStream& stream) {
    // The client sends nothing more at this point, so this one-byte read ends only when the client
    // closes or 20 seconds pass. Until then the connection stays open, and the client sees silence
    // rather than a close.
    std::string ignored;
    stream.receiveExactly(1, ignored, 20000, {});
}

// Folds the bytes most significant first, for example "\0\0\x01\x02" gives 258. The unsigned char
// cast keeps bytes above 0x7F from being sign-extended into the high bits.
std::size_t bigEndian(const std::string& bytes) {
    std::size_t value = 0;
    for (const char byte : bytes)
        value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

// Reads the 4-byte length prefix, then exactly that many bytes of job text.
std::string receiveJob(TcpStream& stream) {
    return receive(stream, bigEndian(receive(stream, 4)));
}

// A delay of 0 means jobText adds no sleep prefix, as the quoting test shows.
const LicenseJob sampleJob{"/opt/lm/lmremove", "-c 27000@lm feat alice ws1 :0", 0};

std::string failureText(const std::string& start) {
    return start + host;
}

TEST(LicenseServerClientTest, ScriptedServersGiveEachStepsText) {
    struct Case {
        std::string name;
        StandInServer::Script script;
        std::string error;
    };
    const std::vector<Case> cases{
        {"wrong begin",
         [](TcpStream& s) {
             // The request word is read first, so the bad reply answers a request the client has
             // really sent.
             receive(s, 13);
             s.sendAll("CMD_LM_RM_BEX", 1000, {});
         },
         failureText("Got invalid protocol reply to license remove request from Quorix server ")},
        {"short begin then close",
         [](TcpStream& s) {
             receive(s, 13);
             // Twelve of the thirteen bytes of the begin word. Then the script returns, and the
             // case name has the connection end there.
             s.sendAll("CMD_LM_RM_BE", 1000, {});
         },
         failureText("Got invalid protocol reply to license remove request from Quorix server ")},
        {"close without reply", [](TcpStream& s) { receive(s, 13); },
         failureText("Got invalid protocol reply to license remove request from Quorix server ")},
        {"silence after request",
         [](TcpStream& s) {
             receive(s, 13);
             // Holding the connection open without a reply is what separates this case from the
             // close-without-reply case above it.
             awaitClientClose(s);
         },
         failureText("Failed to get reply to license remove request from Quorix server ")},
        {"close after job",
         [](TcpStream& s) {
             receive(s, 13);
             s.sendAll(begin, 1000, {});
             // The job is consumed, then the script returns without the acknowledgement.
             receiveJob(s);
         },
         failureText("Got invalid protocol reply to license remove command from Quorix server ")},
        {"silence after job",
         [](TcpStream& s) {
             receive(s, 13);
             s.sendAll(begin, 1000, {});
             receiveJob(s);
             awaitClientClose(s);
         },
         failureText("Failed to get reply to license remove command sent to Quorix server ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInServer server(c.script);
        // An empty cancel function, so only the client's own bounds or the server's behaviour end
        // the exchange.
        const LicenseServerClient client(host, server.port(), {}, 300);
        std::string error;
        EXPECT_FALSE(client.send(sampleJob, error));
        EXPECT_EQ(error, c.error);
    }
}

// Each reply is split into two writes 20 ms apart. A client that acted on the first segment alone
// would see "CMD_LM" or "CMD_LM_RM" and fail.
TEST(LicenseServerClientTest, RepliesInSeveralSegmentsAreReadWhole) {
    std::string length, job, firstWord;
    StandInServer server([&](TcpStream& s) {
        firstWord = receive(s, 13);
        s.sendAll("CMD_LM", 1000, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.sendAll("_RM_BEG", 1000, {});
        // The length prefix is kept raw so the test can check its byte layout and not just its
        // value.
        length = receive(s, 4);
        job = receive(s, bigEndian(length));
        s.sendAll("CMD_LM_RM", 1000, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.sendAll("_ACK", 1000, {});
    });
    const LicenseServerClient client(host, server.port(), {});
    std::string error;
    // The delay of 120 becomes a "sleep 120;" prefix on the job text sent.
    const LicenseJob delayed{"/opt/lm/lmremove", "-c lic f u h :0", 120};
    EXPECT_TRUE(client.send(delayed, error)) << error;
    EXPECT_EQ(firstWord, request);
    const std::string expected = "sleep 120;/opt/lm/lmremove -c lic f u h :0";
    // The expected text is 42 bytes (10 for "sleep 120;", 16 for the program, 1 blank, 15 of
    // arguments). The prefix is therefore three zero bytes and one byte of 42, which fits because
    // the length is under 256.
    EXPECT_EQ(length, std::string("\0\0\0", 3) + static_cast<char>(expected.size()));
    EXPECT_EQ(job, expected);
}

// jobText wraps the program in double quotes only when it contains a blank. It leaves the
// arguments as given and places any sleep prefix before the quoted program.
TEST(LicenseServerClientTest, AProgramWithABlankIsQuoted) {
    const std::pair<LicenseJob, std::string> cases[] = {
        {{"/opt/lm/lmremove", "-c l f u h :0", 0}, "/opt/lm/lmremove -c l f u h :0"},
        {{"/opt/flex tools/lmremove", "-c l f u h :0", 0},
         "\"/opt/flex tools/lmremove\" -c l f u h :0"},
        {{"/opt/flex tools/lmremove", "-c l", 30}, "sleep 30;\"/opt/flex tools/lmremove\" -c l"},
    };
    for (const auto& [job, text] : cases)
        EXPECT_EQ(LicenseServerClient::jobText(job), text);
}

TEST(LicenseServerClientTest, CancelEndsTheWaitForAReply) {
    // Atomic because the server thread writes it while the client's cancel function reads it on
    // the test thread.
    std::atomic<bool> cancelled = false;
    StandInServer server([&](TcpStream& s) {
        receive(s, 13);
        // Set only after the request is read, so the cancel comes while the client waits for the
        // begin word. That is why the expected error matches a silent server at that step.
        cancelled = true;
        awaitClientClose(s);
    });
    const LicenseServerClient client(host, server.port(), [&] { return cancelled.load(); });
    std::string error;
    EXPECT_FALSE(client.send(sampleJob, error));
    EXPECT_EQ(error,
              failureText("Failed to get reply to license remove request from Quorix server "));
}

TEST(LicenseServerClientTest, NoServerOrNobodyListening) {
    std::string error;
    // An empty host is expected to be refused with its own message, not a connection failure.
    EXPECT_FALSE(LicenseServerClient("", 7600, {}).send(sampleJob, error));
    EXPECT_EQ(error, "No Quorix server to connect to, in order to remove the license");

    // The probe listens on port 0 only to learn a free port. Its block ends before the client
    // tries that port, so nothing should be listening there.
    int freePort;
    {
        TcpListener probe;
        ASSERT_TRUE(probe.listen(host, 0, error));
        freePort = probe.port();
    }
    EXPECT_FALSE(LicenseServerClient(host, freePort, {}).send(sampleJob, error));
    EXPECT_EQ(error,
              "Unable to connect to Quorix server 127.0.0.1, port " + std::to_string(freePort));
}

// Each job carries a shell separator, pipe, redirection, substitution, newline or DEL byte in its
// arguments, or a separator or quote in its program. The client must refuse each before opening a
// connection.
TEST(LicenseServerClientTest, UnsafeJobsAreRefusedWithoutConnecting) {
    TcpListener listener;
    std::string error;
    ASSERT_TRUE(listener.listen(host, 0, error));
    const std::vector<LicenseJob> jobs{
        {"/opt/lm/lmremove", "-c lic f u h :0; rm -rf /", 0},
        {"/opt/lm/lmremove", "-c lic f u h :0 & reboot", 0},
        {"/opt/lm/lmremove", "-c lic f u h :0 | mail", 0},
        {"/opt/lm/lmremove", "-c $(id) f u h :0", 0},
        {"/opt/lm/lmremove", "-c lic f u h <in", 0},
        {"/opt/lm/lmremove", "-c lic f u h >out", 0},
        {"/opt/lm/lmremove", "-c `id` f u h :0", 0},
        {"/opt/lm/lmremove", "-c lic f u h :0\nreboot", 0},
        {"/opt/lm/lmremove", std::string("-c lic f u h \x7f", 14), 0},
        {"/opt/lm/lmremove;reboot", "-c lic f u h :0", 0},
        {"/opt/lm \"x/lmremove", "-c lic f u h :0", 0},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.program + " " + job.arguments);
        EXPECT_FALSE(LicenseServerClient(host, listener.port(), {}).send(job, error));
        EXPECT_EQ(error, "Unsafe license remove command");
    }
    // Nothing connected to the listener while the loop ran, so accept finds no connection within
    // 200 ms.
    EXPECT_EQ(listener.accept(200), nullptr);
}

// A network peer on a loopback address of its own choosing, speaking raw bytes. Every read is
// bounded and capped.
class Peer {
public:
    // A failed connect is recorded as a test failure but leaves a usable object. Callers check
    // connected() before relying on the descriptor.
    Peer(const std::string& source, int port)
        : fd_(QuorixTest::connectFromLoopback(source, host, port, 20)) {
        connected_ = fd_ >= 0;
        if (!connected_)
            ADD_FAILURE() << "cannot connect from " << source << ": " << std::strerror(errno);
    }
    ~Peer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return connected_; }
    // MSG_NOSIGNAL makes a write to a connection the server has closed return an error, instead of
    // raising SIGPIPE and ending the test process. Success means the whole text went out in one
    // call.
    bool send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // Up to count bytes, fewer when the server closes first.
    std::string read(std::size_t count) {
        std::string text;
        char buffer[64];
        while (text.size() < count) {
            const ssize_t got =
                ::recv(fd_, buffer, std::min(sizeof buffer, count - text.size()), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    // True when the server has closed the connection (within the bound), whatever it sent.
    bool closedByServer() {
        char buffer[64];
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                return true;
            if (got < 0)
                return false;
        }
        return false;
    }
    // The job sent, its answer not yet read.
    bool submit(const std::string& text) {
        if (!send(request) || read(13) != begin)
            return false;
        // Fills the prefix from the last byte back, shifting value right by 8 each step. A
        // 300-byte job gives the bytes 0, 0, 1, 44.
        std::string length(4, '\0');
        for (int index = 3, value = static_cast<int>(text.size()); index >= 0; --index, value >>= 8)
            length[static_cast<std::size_t>(index)] = static_cast<char>(value & 0xFF);
        return send(length + text);
    }
    // The whole exchange of one job; true when the server acknowledged it.
    bool job(const std::string& text) { return submit(text) && read(13) == "CMD_LM_RM_ACK"; }

private:
    // The connected socket, or negative when the connect failed, which connected_ records.
    int fd_;
    bool connected_ = false;
};

// The peers' names as the name service would give them, without one; 127.0.0.6's reverse zone
// claims another host's name.
std::string peerName(const std::string& address) {
    static const std::map<std::string, std::string> names{{"127.0.0.1", "WS1.example.org"},
                                                          {"127.0.0.2", "ws2"},
                                                          {"127.0.0.3", "ws3"},
                                                          {"127.0.0.4", "ws4"},
                                                          {"127.0.0.6", "ws2.evil.tld"}};
    const auto found = names.find(address);
    return found == names.end() ? std::string() : found->second;
}

// The names' own addresses as the name service would give them.
bool peerNameResolvesTo(const std::string& name, const std::string& address) {
    // A multimap allows a name several addresses. The check succeeds when any of them equals the
    // peer's address.
    static const std::multimap<std::string, std::string> addresses{{"WS1.example.org", "127.0.0.1"},
                                                                   {"ws2", "127.0.0.2"},
                                                                   {"ws3", "127.0.0.3"},
                                                                   {"ws4", "127.0.0.4"},
                                                                   {"ws2.evil.tld", "127.0.0.2"}};
    const auto [first, last] = addresses.equal_range(name);
    return std::any_of(first, last, [&](const auto& entry) { return entry.second == address; });
}

// Peers 127.0.0.1 to 127.0.0.9 play workstations of their own; every other address is what it
// is, a program on this host.
std::string workstationsApart(const std::string& address) {
    const std::string own = "127.0.0.";
    return address.size() == own.size() + 1 && address.compare(0, own.size(), own) == 0
               ? "workstation " + address
               : NetworkNames::clientOf(address);
}

// The real daemon on an ephemeral port, with a stand-in lmremove that appends its arguments
// to a record file.
class LicenseDaemonTest : public testing::Test {
protected:
    void startServer(LicenseServerOptions options, const std::string& clients = "",
                     const std::string& toolName = "lmremove") {
        tool = dir / toolName;
        // toolName may hold a folder, as in "flex tools/lmremove", so its parent is created first.
        std::filesystem::create_directories(std::filesystem::path(tool).parent_path());
        {
            std::ofstream script(tool);
            // "$*" records the arguments without the program. The record path is single-quoted so
            // the shell takes it as one word.
            script << "#!/bin/sh\necho \"$*\" >> '" << record << "'\n";
        }
        // owner_all includes the execute bit, which the daemon needs to run the script.
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        {
            std::ofstream script(hold);
            script << "#!/bin/sh\necho \"$*\" >> '" << record << "'\nexec sleep \"$1\"\n";
        }
        std::filesystem::permissions(hold, std::filesystem::perms::owner_all);
        AllowList allowList;
        std::string error;
        // The tool's path is double-quoted in the allow-list so a path holding a blank parses as
        // one program. Client lines, when given, come before the program entries.
        ASSERT_TRUE(allowList.parse("# sample\n" + clients + "\"" + tool +
                                        "\" -c <licence> <feature> <user> <host> <display>\n" +
                                        hold + " <seconds>\n",
                                    error))
            << error;
        options.address = host;
        options.hostName = names;
        options.resolvesTo = peerNameResolvesTo;
        options.clientOf = workstationsApart;
        server = std::make_unique<LicenseServer>(std::move(allowList), options,
                                                 [this](const std::string& line) {
                                                     std::lock_guard lock(logMutex);
                                                     log += line + "\n";
                                                 });
        ASSERT_TRUE(server->listen(error)) << error;
        // run keeps serving until stop becomes true, which TearDown sets.
        thread = std::thread([this] { server->run([this] { return stop.load(); }); });
    }
    void TearDown() override {
        // The thread is joined before the server is reset, so run has returned before its object
        // is destroyed.
        stop = true;
        if (thread.joinable())
            thread.join();
        // Its look-up threads log until they end: before the log goes.
        server.reset();
    }

    // Through the Disabler's own client, from 127.0.0.1 (host ws1).
    bool send(const std::string& arguments, std::string& error, unsigned delay = 0,
              const std::string& program = "") {
        // An empty program means the fixture's tool. The connection comes from the client's
        // default source, 127.0.0.1.
        const LicenseJob job{program.empty() ? tool : program, arguments, delay};
        return LicenseServerClient(host, server->port(), {}).send(job, error);
    }
    // One job from a peer on another loopback address.
    bool sendFrom(const std::string& source, const std::string& text) {
        // A new connection per job, closed when the Peer goes out of scope at return.
        Peer peer(source, server->port());
        return peer.connected() && peer.job(text);
    }
    // The record's lines once it has count of them (bounded).
    std::vector<std::string> recorded(std::size_t count) {
        // Polls every 100 ms, for at most 200 rounds (about 20 seconds), rereading the whole file
        // each time. It stops once at least count lines exist, so a later extra line goes unseen,
        // and a shortfall shows up as a mismatch in the caller's EXPECT_EQ.
        std::vector<std::string> lines;
        for (int attempt = 0; attempt < 200 && lines.size() < count; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lines.clear();
            std::ifstream file(record);
            for (std::string line; std::getline(file, line);)
                lines.push_back(line);
        }
        return lines;
    }
    // Returns a copy taken under the lock, so callers can search it while server threads keep
    // logging.
    std::string logText() {
        std::lock_guard lock(logMutex);
        return log;
    }
    // The log once it holds the text (bounded).
    bool logged(const std::string& text) {
        // Same 20-second bound as recorded, polling every 100 ms.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (logText().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Holds the tool, hold and record files. Its path is used in the allow-list and the scripts.
    QuorixTest::TempDir dir;
    // The name look-up passed to the server. A test may swap it before startServer.
    HostNames::Lookup names = peerName;
    std::string tool;
    // Records its start and then takes as long as it is told.
    const std::string hold = dir / "hold";
    const std::string record = dir / "record";
    // Created by startServer and destroyed in TearDown after the run thread has stopped.
    std::unique_ptr<LicenseServer> server;
    std::thread thread;
    // Polled by the server's run loop through the stop function.
    std::atomic<bool> stop = false;
    // Guards log against the server's threads and the test thread.
    std::mutex logMutex;
    std::string log;
};

// With a delay of 1 the daemon logs the job as "sleep 1;" followed by the tool path. The record
// holds only the arguments, because the script writes "$*".
TEST_F(LicenseDaemonTest, AcceptedJobRunsWithItsArguments) {
    startServer({});
    std::string error;
    ASSERT_TRUE(send("-c 27000@lmhost feat1 alice ws1 ws1:0.0", error, 1)) << error;
    EXPECT_EQ(recorded(1), std::vector<std::string>{"-c 27000@lmhost feat1 alice ws1 ws1:0.0"});
    // Log lines are expected to name the peer by address followed by a colon.
    EXPECT_NE(logText().find("127.0.0.1:"), std::string::npos) << logText();
    EXPECT_NE(logText().find("job: sleep 1;" + tool), std::string::npos) << logText();
}

// The local tool keeps saying "not found" until the daemon has run the job: the release hands
// the licence to the daemon and watches it go.
class ToolSeesTheDaemonsWork : public ToolRunner {
public:
    // Ignores the command it is given and reports "released" once the record file exists, that is,
    // once the daemon has run the job. Every call reports a finished run with exit code 0.
    explicit ToolSeesTheDaemonsWork(std::string record) : record_(std::move(record)) {}
    int run(const std::string&, const std::string&, int, const RunCancelled&, std::string& output,
            int& exitCode) override {
        exitCode = 0;
        output = std::filesystem::exists(record_) ? "released\n" : "license not found\n";
        return RUN_FINISHED;
    }

private:
    std::string record_;
};

// The remove tool lies in a folder whose name holds a blank: the Disabler quotes it and the
// daemon takes it as the one program of its allow-list.
TEST_F(LicenseDaemonTest, ReleaseFallsBackToTheDaemon) {
    // The tool lives in "flex tools/lmremove", so the job text carries the quoted program that the
    // allow-list entry must match.
    startServer({}, "", "flex tools/lmremove");
    ToolSeesTheDaemonsWork tools(record);
    ServerJobSender sender;
    DebugLog log;
    // Waits shortened: the daemon runs the job within moments.
    LicenseRemover remover(tools, sender, log, [](auto, const RunCancelled& cancelled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return !cancelled();
    });
    DisableEvent event;
    // The license's command holds the quoted tool path followed by the arguments the record is
    // expected to show.
    event.licenses.push_back(
        {"feat1", {}, "\"" + tool + "\" -c 27000@lmhost feat1 alice ws1 ws1:0.0"});
    RequestSettings settings;
    settings.serverHost = host;
    settings.serverPort = server->port();
    StepQueues queues;
    // Expected to succeed, mark the license removed, and report one of one removed with no abort
    // code.
    EXPECT_TRUE(remover.removeLicense(event, ReleaseMode::CLIENT, settings, queues));
    EXPECT_TRUE(event.licenses[0].removed);
    EXPECT_EQ(recorded(1), std::vector<std::string>{"-c 27000@lmhost feat1 alice ws1 ws1:0.0"});
    EXPECT_EQ(queues.takeDetailLine(), "Removed: 1 of 1 license(s)");
    EXPECT_EQ(queues.takeAbortCode(), ABORT_NONE);
}

// The protocol has no refusal: a refused job ends the connection without the acknowledgement.
TEST_F(LicenseDaemonTest, JobsOutsideTheAllowListAreRefusedAndNeverRun) {
    // A single runner, so an accepted job would run in arrival order, before the valid job sent
    // last.
    LicenseServerOptions options;
    options.maxRunning = 1;
    startServer(options);
    // Refusals cover another program, a path spelled with "/./", too few or too many arguments, a
    // wrong flag, "-all" as the licence, a quoted argument that shifts the positions, and a
    // wildcard display. An empty program stands for the fixture's tool.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"/bin/echo", "-c lic feat alice ws1 :0"},
        {dir.path().string() + "/./lmremove", "-c lic feat alice ws1 :0"},
        {"", "-c lic feat alice ws1"},
        {"", "-c lic feat alice ws1 :0 extra"},
        {"", "-x lic feat alice ws1 :0"},
        {"", "-c -all feat alice ws1 :0"},
        {"", "-c 'lic feat' alice ws1 :0 x"},
        {"", "-c lic feat alice ws1 \"*\""},
    };
    std::string error;
    for (const auto& [program, arguments] : refused) {
        SCOPED_TRACE(program + " " + arguments);
        // The daemon closes without the acknowledgement, so the client reports an invalid reply to
        // the command.
        EXPECT_FALSE(send(arguments, error, 0, program));
        EXPECT_EQ(error, "Got invalid protocol reply to license remove command from Quorix "
                         "server 127.0.0.1");
    }
    // One worker runs the jobs in order: had a refused one been queued, it would come first.
    ASSERT_TRUE(send("-c lic feat alice ws1 :0", error)) << error;
    EXPECT_EQ(recorded(1), std::vector<std::string>{"-c lic feat alice ws1 :0"});
    EXPECT_NE(logText().find("refused: not on the allow-list"), std::string::npos);
}

// A peer the client list does not name is closed on before a byte of it is read, and logged.
TEST_F(LicenseDaemonTest, PeersOutsideTheClientListAreRefusedBeforeAnythingIsRead) {
    startServer({}, "client 127.0.0.1\nclient 127.0.0.4/30\n");
    Peer silent("127.0.0.2", server->port());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(logged("127.0.0.2:"));
    EXPECT_NE(logText().find(": refused: not a permitted client"), std::string::npos) << logText();
    // No "no valid request" entry shows the server never tried to read a request from the silent
    // peer.
    EXPECT_EQ(logText().find("no valid request"), std::string::npos) << logText();

    // The tool path has no blank here, so the unquoted form is one program.
    EXPECT_FALSE(sendFrom("127.0.0.3", tool + " -c lic f1 alice ws3 :0"));
    EXPECT_TRUE(sendFrom("127.0.0.4", tool + " -c lic f2 alice ws4 :0"));
    std::string error;
    EXPECT_TRUE(send("-c lic f3 alice ws1 :0", error)) << error;
    auto lines = recorded(2);
    // Sorted because the two accepted jobs may run in either order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"-c lic f2 alice ws4 :0", "-c lic f3 alice ws1 :0"}));
    // The refused peer's job never reached the log as a job.
    EXPECT_EQ(logText().find("job: " + tool + " -c lic f1"), std::string::npos) << logText();
}

// A peer may have the licences of its own host removed, as the name service names it in short
// and in lower case, and a delay only for those; an entry with any-host lifts the first rule. A
// name that does not resolve back to the peer does not count.
TEST_F(LicenseDaemonTest, JobsForAnotherHostAreRefused) {
    startServer({}, "client 127.0.0.1\nclient 127.0.0.2\nclient 127.0.0.3 any-host\n"
                    "client 127.0.0.5\nclient 127.0.0.6\n");
    struct Case {
        std::string source;
        std::string host;
        unsigned delay;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"127.0.0.1", "ws1", 0, true},
        {"127.0.0.1", "WS1.example.org", 1, true},
        {"127.0.0.1", "ws2", 0, false},
        {"127.0.0.1", "ws10", 0, false},
        {"127.0.0.2", "ws1", 0, false},
        {"127.0.0.2", "ws2", 1, true},
        {"127.0.0.3", "ws1", 0, true},
        {"127.0.0.3", "ws1", 1, false},
        {"127.0.0.3", "ws3", 1, true},
        // No name in the name service: the address stands for the host.
        {"127.0.0.5", "127.0.0.5", 0, true},
        {"127.0.0.5", "127", 0, false},
        {"127.0.0.6", "ws2", 0, false},
        {"127.0.0.6", "ws2", 1, false},
        {"127.0.0.6", "127.0.0.6", 1, true},
    };
    std::vector<std::string> expected;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.source + " " + c.host + " " + std::to_string(c.delay));
        // The feature carries the case index, so each recorded line identifies its case.
        const std::string arguments = "-c lic f" + std::to_string(index) + " bob " + c.host + " :0";
        const std::string prefix = c.delay ? "sleep " + std::to_string(c.delay) + ";" : "";
        // Accepted jobs are expected to be acknowledged, refused ones to end without an
        // acknowledgement.
        EXPECT_EQ(sendFrom(c.source, prefix + "\"" + tool + "\" " + arguments), c.accepted)
            << logText();
        if (c.accepted)
            expected.push_back(arguments);
    }
    // Sorted because jobs delayed by one second finish after immediate ones sent later.
    auto lines = recorded(expected.size());
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    EXPECT_NE(logText().find("127.0.0.1:"), std::string::npos);
    EXPECT_NE(logText().find("refused: a job for host ws2, not ws1"), std::string::npos)
        << logText();
    EXPECT_NE(logText().find("refused: a delay for a job not about host ws3"), std::string::npos)
        << logText();
    EXPECT_NE(logText().find("127.0.0.6: its name ws2.evil.tld does not resolve back to it"),
              std::string::npos)
        << logText();
    EXPECT_NE(logText().find("refused: a job for host ws2, not 127.0.0.6"), std::string::npos)
        << logText();
}

// Connections that send nothing, or a byte now and then, hold no place a Disabler needs: the
// server reads them all on one thread, closes each at its deadline or, when too many are open,
// the oldest of a client with the most, and takes no more than a few of one client.
TEST_F(LicenseDaemonTest, IdleConnectionsHoldNothingUp) {
    // Four clients of four connections fill all 16 places. Each connection sends one byte, so the
    // server has started reading every one of them.
    LicenseServerOptions options;
    options.maxConnections = 16;
    options.maxConnectionsPerClient = 4;
    startServer(options);
    std::vector<std::unique_ptr<Peer>> idle;
    for (const std::string source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        for (int index = 0; index < 4; ++index) {
            idle.push_back(std::make_unique<Peer>(source, server->port()));
            ASSERT_TRUE(idle.back()->connected());
            idle.back()->send("C");
        }
    Peer oneTooMany("127.0.0.5", server->port());
    ASSERT_TRUE(oneTooMany.connected());
    EXPECT_TRUE(oneTooMany.closedByServer());
    EXPECT_TRUE(logged("refused: 4 connections of this client are open"));
    // The oldest was pushed out for a newer client.
    Peer newcomer("127.0.0.6", server->port());
    ASSERT_TRUE(newcomer.connected());
    EXPECT_TRUE(idle.front()->closedByServer());
    EXPECT_TRUE(logged("dropped: the oldest of the client with the most open connections"));

    std::string error;
    // The real client still gets through while the idle connections are open.
    EXPECT_TRUE(send("-c lic f1 alice ws1 :0", error)) << error;
    EXPECT_EQ(recorded(1), std::vector<std::string>{"-c lic f1 alice ws1 :0"});
}

TEST_F(LicenseDaemonTest, AConnectionThatDoesNotFinishInTimeIsClosed) {
    LicenseServerOptions options;
    // A 300 ms limit for a whole request.
    options.requestLimitMilliseconds = 300;
    startServer(options);
    Peer slow("127.0.0.2", server->port());
    ASSERT_TRUE(slow.connected());
    // The request word and only two of the four length bytes are sent. The request never
    // completes, so the server must close it at the limit.
    ASSERT_TRUE(slow.send("CMD_LM_RM_REQ" + std::string("\0\0", 2)));
    EXPECT_TRUE(slow.closedByServer());
    EXPECT_TRUE(logged("127.0.0.2:"));
    EXPECT_TRUE(logged("refused: the job was not complete in time"));
}

// Peers that fill every place they may with jobs for later leave the others their own places,
// and the runners run what is due while the rest wait.
TEST_F(LicenseDaemonTest, AFloodOfDelayedJobsLeavesRoomForDueOnes) {
    LicenseServerOptions options;
    // Three jobs per client and four delayed jobs overall.
    options.maxPerClient = 3;
    options.maxDelayed = 4;
    startServer(options);
    // A 600-second delay keeps each job waiting for the whole test.
    const auto delayed = [this](const std::string& feature, const std::string& host) {
        return "sleep 600;\"" + tool + "\" -c lic " + feature + " bob " + host + " :0";
    };
    for (int index = 0; index < 3; ++index)
        EXPECT_TRUE(sendFrom("127.0.0.2", delayed("f" + std::to_string(index), "ws2")));
    EXPECT_FALSE(sendFrom("127.0.0.2", delayed("f3", "ws2")));
    EXPECT_TRUE(logged("refused: this client holds 3 jobs"));
    // This one takes the fourth and last delayed place. The next client's delayed job is then
    // refused for the total, not for its own count.
    EXPECT_TRUE(sendFrom("127.0.0.3", delayed("f4", "ws3")));
    EXPECT_FALSE(sendFrom("127.0.0.4", delayed("f5", "ws4")));
    EXPECT_TRUE(logged("refused: delayed jobs full"));

    std::string error;
    // An immediate job is still accepted and run while the delayed places are full.
    EXPECT_TRUE(send("-c lic due alice ws1 :0", error)) << error;
    EXPECT_EQ(recorded(1), std::vector<std::string>{"-c lic due alice ws1 :0"});
}

// Two standby jobs came first; the immediate one behind them runs at once, not after them.
TEST_F(LicenseDaemonTest, StandbyJobsDoNotHoldTheRunnersBack) {
    startServer({});
    std::string error;
    ASSERT_TRUE(send("-c lic later1 alice ws1 :0", error, 600)) << error;
    ASSERT_TRUE(send("-c lic later2 alice ws1 :0", error, 600)) << error;
    ASSERT_TRUE(send("-c lic now alice ws1 :0", error)) << error;
    // Only the immediate job appears, since the delayed ones have not yet started their script.
    EXPECT_EQ(recorded(1), std::vector<std::string>{"-c lic now alice ws1 :0"});
}

TEST_F(LicenseDaemonTest, JobsBeyondTheQueueAreRefused) {
    LicenseServerOptions options;
    // One runner and one queue place.
    options.maxRunning = 1;
    options.maxQueued = 1;
    startServer(options);
    // The running one holds its runner until the server stops.
    EXPECT_TRUE(sendFrom("127.0.0.2", hold + " 600"));
    // The hold script records its argument before sleeping, so "600" shows the first job has
    // started and is holding the only runner.
    EXPECT_EQ(recorded(1), std::vector<std::string>{"600"});
    // Fills the single queue place.
    EXPECT_TRUE(sendFrom("127.0.0.3", hold + " 600"));
    EXPECT_FALSE(sendFrom("127.0.0.4", hold + " 600"));
    EXPECT_TRUE(logged("refused: queue full"));
}

// A local user spreading over many loopback addresses is one client, this host, and holds only
// its share: the places of another client are still there.
TEST_F(LicenseDaemonTest, ManyLoopbackAddressesAreOneClient) {
    LicenseServerOptions options;
    // Six places overall, with a per-client limit of eight, so only the overall limit and the
    // dropping rule act here.
    options.maxConnections = 6;
    options.maxConnectionsPerClient = 8;
    startServer(options);
    Peer victim("127.0.0.1", server->port());
    ASSERT_TRUE(victim.connected());
    std::vector<std::unique_ptr<Peer>> idle;
    for (int index = 10; index < 50; ++index) {
        idle.push_back(std::make_unique<Peer>("127.0.0." + std::to_string(index), server->port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    Peer other("127.0.0.2", server->port());
    ASSERT_TRUE(other.connected());
    // The 40 loopback peers overflow the six places, so their own oldest connections are dropped.
    // The victim never appears in the log.
    EXPECT_TRUE(logged("127.0.0.10:"));
    EXPECT_TRUE(logged("dropped: the oldest of the client with the most open connections"));
    EXPECT_EQ(logText().find("127.0.0.1:"), std::string::npos) << logText();
    EXPECT_TRUE(victim.job("\"" + tool + "\" -c lic first alice ws1 :0"));
    EXPECT_TRUE(other.job("\"" + tool + "\" -c lic other bob ws2 :0"));
    // Closes every idle peer before the delayed-job phase.
    idle.clear();

    int accepted = 0;
    for (int index = 10; index < 50; ++index) {
        const std::string source = "127.0.0." + std::to_string(index);
        // Each peer names its own address as host. No peer has a name, so each job is for the
        // peer's own host, and only the per-client delayed limit can refuse them.
        accepted += sendFrom(source, "sleep 600;\"" + tool + "\" -c lic f" + std::to_string(index) +
                                         " nobody " + source + " :0");
    }
    // maxDelayedPerClient is left at its default, whose value the log line below expects to be
    // four.
    EXPECT_EQ(accepted, options.maxDelayedPerClient);
    EXPECT_TRUE(logged("refused: this client holds 4 delayed jobs"));
    std::string error;
    EXPECT_TRUE(send("-c lic later alice ws1 :0", error, 600)) << error;
}

// A slow name service holds up only the jobs that need the peer's name: a job without "<host>"
// is never named, and a few slow peers leave a look-up thread for the others.
TEST_F(LicenseDaemonTest, SlowNameLookUpsHoldNoOtherClientUp) {
    // Shared with look-ups that may outlast the test's body.
    struct Calls {
        std::mutex mutex;
        std::map<std::string, int> counts;
    };
    // Held through a shared pointer captured by copy, so look-ups that end after the test body
    // still count into live memory.
    const auto calls = std::make_shared<Calls>();
    names = [calls](const std::string& address) {
        {
            std::lock_guard lock(calls->mutex);
            ++calls->counts[address];
        }
        if (address != "127.0.0.1")
            std::this_thread::sleep_for(std::chrono::seconds(3));
        return peerName(address);
    };
    startServer({});
    std::vector<std::unique_ptr<Peer>> slow;
    for (const std::string source : {"127.0.0.6", "127.0.0.7", "127.0.0.8"}) {
        slow.push_back(std::make_unique<Peer>(source, server->port()));
        // submit leaves the acknowledgement unread. The three connections wait on slow look-ups
        // because their jobs name a host.
        ASSERT_TRUE(slow.back()->submit("\"" + tool + "\" -c lic f bob ws2 :0"));
    }
    // The hold entry has no host field, so this job needs no look-up and is expected to pass while
    // the others wait.
    EXPECT_TRUE(sendFrom("127.0.0.9", hold + " 0"));
    std::string error;
    EXPECT_TRUE(send("-c lic now alice ws1 :0", error)) << error << logText();
    // Locked because look-up threads may still be counting.
    std::lock_guard lock(calls->mutex);
    // count is used rather than operator[], which would create a zero entry for the key.
    EXPECT_EQ(calls->counts.count("127.0.0.9"), 0u);
    EXPECT_EQ(calls->counts["127.0.0.1"], 1);
}

// Bytes outside printable ASCII reach the log only escaped: no C1 control in UTF-8, no escape
// sequence, no line of its own.
TEST_F(LicenseDaemonTest, JobTextIsLoggedEscaped) {
    startServer({});
    // The string is split so the digits of "31m" are not taken into the preceding hex escape,
    // which would otherwise absorb every hex digit that follows.
    const std::string text = tool + " -c lic \xC2\x9B" + "31m\x1B[2J\r\nforged alice ws1 :0";
    EXPECT_FALSE(sendFrom("127.0.0.2", text));
    EXPECT_TRUE(logged("refused: malformed job"));
    const std::string log = logText();
    EXPECT_NE(log.find("lic \\xc2\\x9b31m\\x1b[2J\\x0d\\x0aforged alice"), std::string::npos)
        << log;
    // Only newlines and printable ASCII (0x20 to 0x7E) may appear anywhere in the log.
    EXPECT_TRUE(std::all_of(log.begin(), log.end(), [](char c) {
        return c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F &&
                             static_cast<unsigned char>(c) < 0x80);
    })) << log;
}

// A flood of refused peers is taken off the accept queue and logged once a while, with the
// count of the refusals in between.
TEST_F(LicenseDaemonTest, RefusalsAreLoggedOnceAWhile) {
    LicenseServerOptions options;
    options.refusalLogMilliseconds = 3000;
    startServer(options, "client 127.0.0.1\n");
    // Counts the refusal lines and adds up the numbers given after "(and ", which stand for
    // refusals that were not logged.
    const auto refused = [this] {
        int lines = 0;
        int unlogged = 0;
        std::istringstream text(logText());
        for (std::string line; std::getline(text, line);) {
            if (line.find(": refused: not a permitted client") == std::string::npos)
                continue;
            ++lines;
            const auto count = line.find("(and ");
            if (count != std::string::npos)
                unlogged += std::stoi(line.substr(count + 5));
        }
        return std::pair{lines, unlogged};
    };
    constexpr int flood = 60;
    for (int index = 0; index < flood; ++index) {
        // Addresses in 127.0.1.x are not in the client list, which permits only 127.0.0.1.
        Peer peer("127.0.1." + std::to_string(index + 1), server->port());
        EXPECT_TRUE(peer.closedByServer());
    }
    // Sixty refusals in quick succession are expected to produce at most three lines.
    EXPECT_LE(refused().first, 3) << logText();
    // Waits just past the 3-second interval so the next refusal is logged along with the count of
    // those held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    Peer last("127.0.2.1", server->port());
    EXPECT_TRUE(last.closedByServer());
    EXPECT_TRUE(logged("refusals not logged)"));
    const auto [lines, unlogged] = refused();
    // Every refusal is either a line of its own or counted in a later line: 60 plus the last one.
    EXPECT_EQ(lines + unlogged, flood + 1) << logText();
}

// Many clients connecting at once all wait in the accept queue; none is turned away before the
// server gets to it.
TEST(LicenseServerListenTest, TheAcceptQueueTakesABurst) {
    TcpListener listener;
    std::string error;
    ASSERT_TRUE(listener.listen(host, 0, error)) << error;
    // Nobody accepts during the test, so every connection must fit in the listener's backlog at
    // once.
    constexpr int burst = 100;
    std::vector<int> sockets;
    for (int index = 0; index < burst; ++index) {
        // Non-blocking, so connect returns at once, usually still in progress. Its result is left
        // unchecked, and completion is read from poll and SO_ERROR.
        sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
        ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
        ::connect(sockets.back(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // One bound for them all: a connection turned away would be retried only after a second.
    std::vector<pollfd> pending;
    for (const int socket : sockets)
        pending.push_back({socket, POLLOUT, 0});
    int connected = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Each round waits up to 100 ms. A socket leaves the list once any event arrives, and counts
    // only when its SO_ERROR is zero.
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::poll(pending.data(), pending.size(), 100) < 0)
            break;
        std::erase_if(pending, [&connected](const pollfd& entry) {
            if (entry.revents == 0)
                return false;
            // Starts nonzero, so a socket counts only when getsockopt succeeds and clears it.
            int failure = -1;
            socklen_t length = sizeof failure;
            connected += ::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 &&
                         failure == 0;
            return true;
        });
    }
    for (const int socket : sockets)
        ::close(socket);
    EXPECT_EQ(connected, burst);
}

// Someone holding the IPv6 port alone must not be left the IPv6 clients: the server does not
// start on IPv4 alone.
TEST(LicenseServerListenTest, ATakenIPv6PortIsNoReasonForIPv4Alone) {
    // An IPv6-only socket holds the port on ::1 and leaves the IPv4 port free. Any failure of the
    // later listen must therefore come from the IPv6 side.
    const int squatter = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (squatter < 0)
        GTEST_SKIP() << "no IPv6 here";
    const int on = 1;
    ::setsockopt(squatter, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    // getsockname fills in the ephemeral port that bind chose.
    socklen_t length = sizeof loopback;
    if (::bind(squatter, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
        ::listen(squatter, 1) != 0 ||
        ::getsockname(squatter, reinterpret_cast<sockaddr*>(&loopback), &length) != 0) {
        ::close(squatter);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    TcpListener listener;
    std::string error;
    // Listening on every address at the taken port must fail with the IPv6 error, not fall back to
    // IPv4 alone.
    EXPECT_FALSE(listener.listen("", ntohs(loopback.sin6_port), error));
    EXPECT_EQ(error, std::strerror(EADDRINUSE));
    ::close(squatter);
}

TEST(LicenseServerListenTest, EveryAddressTakesBothFamilies) {
    AllowList allowList;
    std::string error;
    // No client lines, so only loopback peers are admitted, as the client-entry cases show.
    ASSERT_TRUE(allowList.parse("/bin/true\n", error));
    // Default options listen on every address, in both families.
    LicenseServer server(std::move(allowList), {}, [](const std::string&) {});
    ASSERT_TRUE(server.listen(error)) << error;
    std::atomic<bool> stop = false;
    std::thread serving([&] { server.run([&] { return stop.load(); }); });
    EXPECT_TRUE(
        LicenseServerClient("127.0.0.1", server.port(), {}).send({"/bin/true", "", 0}, error))
        << error;
    // A plain connect probes whether this host has IPv6 loopback at all.
    const bool ipv6 = TcpStream::connect("::1", server.port(), 2000, {}, error) != nullptr;
    if (ipv6) {
        EXPECT_TRUE(LicenseServerClient("::1", server.port(), {}).send({"/bin/true", "", 0}, error))
            << error;
    }
    stop = true;
    serving.join();
    // The skip comes after the server has stopped and joined, and the IPv4 check has been
    // recorded.
    if (!ipv6)
        GTEST_SKIP() << "no IPv6 loopback here";
}

TEST(ServerJobTest, ParsesPrefixProgramAndArguments) {
    struct Case {
        std::string text;
        bool valid;
        unsigned delay;
        std::string program;
        std::vector<std::string> arguments;
    };
    // The maximum delay passed to parse is 600, so 99999 is cut to 600. A double-quoted program
    // may hold a blank and a single-quoted argument stays whole. Non-numeric or negative delays, a
    // missing semicolon, nothing after it, a newline, DEL and any byte above 0x7F make the text
    // invalid, as does empty text.
    const std::vector<Case> cases{
        {"sleep 5;/x -c a b", true, 5, "/x", {"-c", "a", "b"}},
        {"sleep 99999;/x", true, 600, "/x", {}},
        {"\"/a b/x\" -c y", true, 0, "/a b/x", {"-c", "y"}},
        {"/x 'a b' c", true, 0, "/x", {"a b", "c"}},
        {"sleep x;/x", false, 0, "", {}},
        {"sleep -1;/x", false, 0, "", {}},
        {"sleep 5/x", false, 0, "", {}},
        {"sleep 5;", false, 0, "", {}},
        {"/x a\nb", false, 0, "", {}},
        {"/x a\x7F", false, 0, "", {}},
        {"/x \xC2\x9B"
         "31m",
         false,
         0,
         "",
         {}},
        {"/x caf\xC3\xA9", false, 0, "", {}},
        {"", false, 0, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ServerJob job;
        // 600 is the ceiling on the delay.
        ASSERT_EQ(ServerJob::parse(c.text, 600, job), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(job.delaySeconds, c.delay);
        EXPECT_EQ(job.program, c.program);
        EXPECT_EQ(job.arguments, c.arguments);
    }
}

// A host booted without IPv6, played by a child whose system calls refuse IPv6 sockets.
TEST(LicenseServerListenTest, WithoutIPv6EveryAddressIsIPv4) {
    // A child process, so the seccomp filter never reaches the test process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        // Loads the system call number; anything other than socket jumps three instructions ahead
        // to the allow. For socket, loads the first argument; anything other than AF_INET6 jumps
        // one ahead to the allow, and AF_INET6 returns EAFNOSUPPORT.
        sock_filter refuseIPv6[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        const sock_fprog program{static_cast<unsigned short>(std::size(refuseIPv6)), refuseIPv6};
        // PR_SET_NO_NEW_PRIVS is required before an unprivileged process may install a filter.
        // Exit code 3 tells the parent that filters are unavailable.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(3);
        // Exit 4 if the filter did not take effect.
        if (::socket(AF_INET6, SOCK_STREAM, 0) >= 0)
            ::_exit(4);
        TcpListener listener;
        std::string error;
        // Listening on every address must succeed with IPv4 alone (else exit 1), and a loopback
        // client must connect and be accepted (else exit 2).
        if (!listener.listen("", 0, error))
            ::_exit(1);
        const auto client = TcpStream::connect("127.0.0.1", listener.port(), 5000, {}, error);
        ::_exit(client && listener.accept(5000) ? 0 : 2);
    }
    int status = 0;
    // A child killed by the alarm does not exit normally, so it fails the WIFEXITED check.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no seccomp filters here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AllowListTest, TheShippedSampleAllowsOnlyLmremoveOfTheSitesLicenceSource) {
    AllowList list;
    std::string error;
    ASSERT_TRUE(list.load(SOURCE_ETC "/licence-server.allow", error)) << error;
    // Two entries, one for each program the test checks.
    EXPECT_EQ(list.size(), 2u);
    const std::string lmremove = "/opt/flexlm/bin/lmremove";
    std::string host;
    // permits stores the host argument, here "ws2", in its last parameter.
    EXPECT_TRUE(
        list.permits(lmremove, {"-c", "27000@licence-host", "feat", "bob", "ws2", ":0"}, host));
    EXPECT_EQ(host, "ws2");
    // The lmutil entry requires the lmremove subcommand and accepts a terminal device as the
    // display. The lmstat subcommand, another licence source, a missing display and a relative
    // program are each refused.
    EXPECT_TRUE(list.permits(
        "/opt/flexlm/bin/lmutil",
        {"lmremove", "-c", "27000@licence-host", "feat", "bob", "ws2", "/dev/pts/1"}, host));
    EXPECT_FALSE(
        list.permits(lmremove, {"-c", "27000@elsewhere", "feat", "bob", "ws2", ":0"}, host));
    EXPECT_FALSE(list.permits(
        "/opt/flexlm/bin/lmutil",
        {"lmstat", "-c", "27000@licence-host", "feat", "bob", "ws2", "/dev/pts/1"}, host));
    EXPECT_FALSE(list.permits(lmremove, {"-c", "27000@licence-host", "feat", "bob", "ws2"}, host));
    EXPECT_FALSE(
        list.permits("lmremove", {"-c", "27000@licence-host", "feat", "bob", "ws2", ":0"}, host));
    // Its client line is only an example: as installed, only this host may send jobs.
    EXPECT_NE(list.client("127.0.0.1"), nullptr);
    EXPECT_EQ(list.client("192.168.10.23"), nullptr);

    // A program entry needs an absolute path, and the error names the line it failed on.
    EXPECT_FALSE(list.parse("lmremove -c <licence>\n", error));
    EXPECT_EQ(error, "line 1: the program needs an absolute path");
}

TEST(AllowListTest, ClientEntries) {
    struct Case {
        std::string entries;
        std::string address;
        bool admitted;
        bool anyHost;
    };
    const std::vector<Case> cases{
        {"", "127.0.0.1", true, false},
        {"", "127.200.0.9", true, false},
        {"", "::1", true, false},
        {"", "::ffff:127.0.0.1", true, false},
        {"", "10.0.0.1", false, false},
        {"", "::2", false, false},
        {"client 10.1.0.0/16\n", "10.1.200.3", true, false},
        {"client 10.1.0.0/16\n", "::ffff:10.1.0.7", true, false},
        {"client 10.1.0.0/16\n", "10.2.0.1", false, false},
        {"client 10.1.0.0/16\n", "127.0.0.1", false, false},
        {"client 10.1.0.0/16\nclient 10.1.5.9 any-host\n", "10.1.5.9", true, false},
        {"client 10.1.5.9 any-host\nclient 10.1.0.0/16\n", "10.1.5.9", true, true},
        {"client 10.1.5.9/32 any-host\n", "10.1.5.8", false, false},
        {"client 0.0.0.0/0\n", "192.0.2.1", true, false},
        {"client 0.0.0.0/0\n", "2001:db8::1", false, false},
        {"client fd00::/8\n", "fd12::1", true, false},
        {"client fd00::/8\n", "fe80::1", false, false},
        {"client 10.1.0.0/16\n", "not an address", false, false},
        // An IPv4-mapped network counts its bits of the IPv6 form.
        {"client ::ffff:10.0.0.0/104\n", "10.9.8.7", true, false},
        {"client ::ffff:10.0.0.0/104\n", "11.0.0.1", false, false},
        {"client ::ffff:10.0.0.0/104\n", "::1", false, false},
        // A link-local peer comes with its zone.
        {"client fe80::/10\n", "fe80::1%lo", true, false},
        {"client fe80::/10\n", "fe80::1%eth0", true, false},
        {"client fe80::/10\n", "fd00::1%eth0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries + c.address);
        AllowList list;
        std::string error;
        ASSERT_TRUE(list.parse(c.entries + "/bin/true\n", error)) << error;
        // Returns the matching entry, or null when no entry admits the address.
        const AllowList::Client* client = list.client(c.address);
        EXPECT_EQ(client != nullptr, c.admitted);
        if (client) {
            EXPECT_EQ(client->anyHost, c.anyHost);
        }
    }
    for (const std::string bad :
         {"client", "client 10.1.0.0/33", "client ::/129", "client host1", "client 10.1.0.0/",
          "client 10.1.0.0/1x", "client 10.0.0.1 anyhost", "client 10.0.0.1 any-host x"}) {
        AllowList list;
        std::string error;
        EXPECT_FALSE(list.parse("# x\n" + bad + "\n", error)) << bad;
        EXPECT_EQ(error,
                  "line 2: a client is an address or ADDRESS/BITS, then any-host or nothing");
    }
    // /8 and /95 fall short of the 96 bits that the mapped prefix itself takes, while /104 above
    // is 96 plus 8.
    for (const std::string mapped : {"client ::ffff:10.0.0.0/8", "client ::ffff:0.0.0.0/95"}) {
        AllowList list;
        std::string error;
        EXPECT_FALSE(list.parse(mapped + "\n", error)) << mapped;
        EXPECT_EQ(error, "line 1: an IPv4-mapped network needs 96 bits or more (or write it as "
                         "IPv4)");
    }
}

// The limits count a host as one client, whichever of its addresses it uses.
TEST(AllowListTest, PeersCountAsTheirClient) {
    // Every loopback form is one client, and an IPv4 address counts the same as its mapped form.
    // An IPv6 address counts as its /64, and a link-local peer's zone is dropped.
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1", "loopback"},
        {"127.45.6.7", "loopback"},
        {"::1", "loopback"},
        {"::ffff:127.0.0.9", "loopback"},
        {"10.1.2.3", "10.1.2.3"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:1:2:3", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
        {"fe80::1%eth0", "fe80:0:0:0::/64"},
    };
    for (const auto& [address, client] : cases)
        EXPECT_EQ(NetworkNames::clientOf(address), client) << address;
}

// A loopback peer is a program on this very host, whatever the name service says of 127.0.0.x.
TEST(HostNamesTest, ALoopbackPeerIsThisHost) {
    char own[256] = "";
    // The buffer is zero-filled and one byte is kept back, so the name stays terminated even if
    // truncated.
    ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
    for (const std::string address : {"127.0.0.1", "127.0.0.2", "127.9.8.7", "::1"}) {
        // Expected to give this host's own name for every loopback address, whatever the name
        // service holds for 127.0.0.x.
        EXPECT_EQ(NetworkNames::reverseName(address), own) << address;
        EXPECT_TRUE(NetworkNames::resolvesTo(own, address)) << address;
        EXPECT_FALSE(NetworkNames::resolvesTo(std::string(own) + "x", address)) << address;
    }
    // An unparsable address gives an empty name and never resolves.
    EXPECT_EQ(NetworkNames::reverseName("not an address"), "");
    EXPECT_FALSE(NetworkNames::resolvesTo(own, "not an address"));
}

TEST(HostNamesTest, ShortLowerCaseFormsAndNumericAddressesWhole) {
    const std::pair<std::string, std::string> cases[] = {
        {"WS12.Example.ORG", "ws12"}, {"ws12", "ws12"}, {"10.1.2.3", "10.1.2.3"},
        {"fd00::1", "fd00::1"},       {"", ""},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(HostNames::shortForm(name), expected) << name;
}

} // namespace
