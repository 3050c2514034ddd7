#include "LicenseServer.h"
#include "ServerJob.h"
#include "disabler/LicenseRemover.h"
#include "disabler/LicenseServerClient.h"
#include "disabler/ServerJobSender.h"
#include "disabler/StepQueues.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace Quorix;

namespace {

const std::string host = "127.0.0.1";
const std::string request = "CMD_LM_RM_REQ";
const std::string begin = "CMD_LM_RM_BEG";

// A scripted server for one connection on an ephemeral port.
class StandInServer {
public:
    using Script = std::function<void(TcpStream&)>;

    explicit StandInServer(Script script) {
        std::string error;
        EXPECT_TRUE(listener_.listen(host, 0, error)) << error;
        thread_ = std::thread([this, script] {
            if (auto stream = listener_.accept(20000))
                script(*stream);
        });
    }
    ~StandInServer() { thread_.join(); }
    int port() const { return listener_.port(); }

private:
    TcpListener listener_;
    std::thread thread_;
};

std::string receive(TcpStream& stream, std::size_t count) {
    std::string text;
    stream.receiveExactly(count, text, 10000, {});
    return text;
}

// Until the client has given up and closed its end.
void awaitClientClose(TcpStream& stream) {
    std::string ignored;
    stream.receiveExactly(1, ignored, 20000, {});
}

std::size_t bigEndian(const std::string& bytes) {
    std::size_t value = 0;
    for (const char byte : bytes)
        value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

std::string receiveJob(TcpStream& stream) {
    return receive(stream, bigEndian(receive(stream, 4)));
}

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
             receive(s, 13);
             s.sendAll("CMD_LM_RM_BEX", 1000, {});
         },
         failureText("Got invalid protocol reply to license remove request from Quorix server ")},
        {"short begin then close",
         [](TcpStream& s) {
             receive(s, 13);
             s.sendAll("CMD_LM_RM_BE", 1000, {});
         },
         failureText("Got invalid protocol reply to license remove request from Quorix server ")},
        {"close without reply", [](TcpStream& s) { receive(s, 13); },
         failureText("Got invalid protocol reply to license remove request from Quorix server ")},
        {"silence after request",
         [](TcpStream& s) {
             receive(s, 13);
             awaitClientClose(s);
         },
         failureText("Failed to get reply to license remove request from Quorix server ")},
        {"close after job",
         [](TcpStream& s) {
             receive(s, 13);
             s.sendAll(begin, 1000, {});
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
        const LicenseServerClient client(host, server.port(), {}, 300);
        std::string error;
        EXPECT_FALSE(client.send(sampleJob, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(LicenseServerClientTest, RepliesInSeveralSegmentsAreReadWhole) {
    std::string length, job, firstWord;
    StandInServer server([&](TcpStream& s) {
        firstWord = receive(s, 13);
        s.sendAll("CMD_LM", 1000, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.sendAll("_RM_BEG", 1000, {});
        length = receive(s, 4);
        job = receive(s, bigEndian(length));
        s.sendAll("CMD_LM_RM", 1000, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.sendAll("_ACK", 1000, {});
    });
    const LicenseServerClient client(host, server.port(), {});
    std::string error;
    const LicenseJob delayed{"/opt/lm/lmremove", "-c lic f u h :0", 120};
    EXPECT_TRUE(client.send(delayed, error)) << error;
    EXPECT_EQ(firstWord, request);
    const std::string expected = "sleep 120;/opt/lm/lmremove -c lic f u h :0";
    EXPECT_EQ(length, std::string("\0\0\0", 3) + static_cast<char>(expected.size()));
    EXPECT_EQ(job, expected);
}

TEST(LicenseServerClientTest, CancelEndsTheWaitForAReply) {
    std::atomic<bool> cancelled = false;
    StandInServer server([&](TcpStream& s) {
        receive(s, 13);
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
    EXPECT_FALSE(LicenseServerClient("", 7600, {}).send(sampleJob, error));
    EXPECT_EQ(error, "No Quorix server to connect to, in order to remove the license");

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
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.program + " " + job.arguments);
        EXPECT_FALSE(LicenseServerClient(host, listener.port(), {}).send(job, error));
        EXPECT_EQ(error, "Unsafe license remove command");
    }
    EXPECT_EQ(listener.accept(200), nullptr);
}

// The real daemon on an ephemeral port, with a stand-in lmremove that appends its arguments
// to a record file.
class LicenseDaemonTest : public testing::Test {
protected:
    void startServer(LicenseServerOptions options) {
        {
            std::ofstream script(tool);
            script << "#!/bin/sh\necho \"$*\" >> '" << record << "'\n";
        }
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        AllowList allowList;
        std::string error;
        ASSERT_TRUE(allowList.parse(
            "# sample\n" + tool + " -c <licence> <feature> <user> <host> <display>\n", error))
            << error;
        options.address = host;
        server = std::make_unique<LicenseServer>(std::move(allowList), options,
                                                 [this](const std::string& line) {
                                                     std::lock_guard lock(logMutex);
                                                     log += line + "\n";
                                                 });
        ASSERT_TRUE(server->listen(error)) << error;
        thread = std::thread([this] { server->run([this] { return stop.load(); }); });
    }
    void TearDown() override {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

    bool send(const std::string& arguments, std::string& error, unsigned delay = 0,
              const std::string& program = "") {
        const LicenseJob job{program.empty() ? tool : program, arguments, delay};
        return LicenseServerClient(host, server->port(), {}).send(job, error);
    }
    // The record's lines once it has count of them (bounded).
    std::vector<std::string> recorded(std::size_t count) {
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
    std::string logText() {
        std::lock_guard lock(logMutex);
        return log;
    }

    QuorixTest::TempDir dir;
    const std::string tool = dir / "lmremove";
    const std::string record = dir / "record";
    std::unique_ptr<LicenseServer> server;
    std::thread thread;
    std::atomic<bool> stop = false;
    std::mutex logMutex;
    std::string log;
};

TEST_F(LicenseDaemonTest, AcceptedJobRunsWithItsArguments) {
    startServer({});
    std::string error;
    ASSERT_TRUE(send("-c 27000@lmhost feat1 alice ws1 ws1:0.0", error, 1)) << error;
    EXPECT_EQ(recorded(1), std::vector<std::string>{"-c 27000@lmhost feat1 alice ws1 ws1:0.0"});
    EXPECT_NE(logText().find("127.0.0.1:"), std::string::npos) << logText();
    EXPECT_NE(logText().find("job: sleep 1;" + tool), std::string::npos) << logText();
}

// The local tool keeps saying "not found" until the daemon has run the job: the release hands
// the licence to the daemon and watches it go.
class ToolSeesTheDaemonsWork : public ToolRunner {
public:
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

TEST_F(LicenseDaemonTest, ReleaseFallsBackToTheDaemon) {
    startServer({});
    ToolSeesTheDaemonsWork tools(record);
    ServerJobSender sender;
    DebugLog log;
    // Waits shortened: the daemon runs the job within moments.
    LicenseRemover remover(tools, sender, log, [](auto, const RunCancelled& cancelled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return !cancelled();
    });
    DisableEvent event;
    event.licenses.push_back({"feat1", {}, tool + " -c 27000@lmhost feat1 alice ws1 ws1:0.0"});
    RequestSettings settings;
    settings.serverHost = host;
    settings.serverPort = server->port();
    StepQueues queues;
    EXPECT_TRUE(remover.removeLicense(event, ReleaseMode::CLIENT, settings, queues));
    EXPECT_TRUE(event.licenses[0].removed);
    EXPECT_EQ(recorded(1), std::vector<std::string>{"-c 27000@lmhost feat1 alice ws1 ws1:0.0"});
    EXPECT_EQ(queues.takeDetailLine(), "Removed: 1 of 1 license(s)");
    EXPECT_EQ(queues.takeAbortCode(), ABORT_NONE);
}

// The protocol has no refusal: a refused job ends the connection without the acknowledgement.
TEST_F(LicenseDaemonTest, JobsOutsideTheAllowListAreRefusedAndNeverRun) {
    LicenseServerOptions options;
    options.maxRunning = 1;
    startServer(options);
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
        EXPECT_FALSE(send(arguments, error, 0, program));
        EXPECT_EQ(error, "Got invalid protocol reply to license remove command from Quorix "
                         "server 127.0.0.1");
    }
    // One worker runs the jobs in order: had a refused one been queued, it would come first.
    ASSERT_TRUE(send("-c lic feat alice ws1 :0", error)) << error;
    EXPECT_EQ(recorded(1), std::vector<std::string>{"-c lic feat alice ws1 :0"});
    EXPECT_NE(logText().find("refused: not on the allow-list"), std::string::npos);
}

TEST_F(LicenseDaemonTest, JobsBeyondTheLimitsAreRefused) {
    LicenseServerOptions options;
    options.maxRunning = 1;
    options.maxQueued = 1;
    startServer(options);
    std::string error;
    // Delays hold both places until the server stops.
    EXPECT_TRUE(send("-c lic f1 alice ws1 :0", error, 600)) << error;
    EXPECT_TRUE(send("-c lic f2 alice ws1 :0", error, 600)) << error;
    EXPECT_FALSE(send("-c lic f3 alice ws1 :0", error, 600));
    EXPECT_NE(logText().find("refused: queue full"), std::string::npos);
}

TEST(ServerJobTest, ParsesPrefixProgramAndArguments) {
    struct Case {
        std::string text;
        bool valid;
        unsigned delay;
        std::string program;
        std::vector<std::string> arguments;
    };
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
        {"", false, 0, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ServerJob job;
        ASSERT_EQ(ServerJob::parse(c.text, 600, job), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(job.delaySeconds, c.delay);
        EXPECT_EQ(job.program, c.program);
        EXPECT_EQ(job.arguments, c.arguments);
    }
}

TEST(AllowListTest, TheShippedSampleAllowsOnlyLmremoveWithItsFiveValues) {
    AllowList list;
    std::string error;
    ASSERT_TRUE(list.load(SOURCE_ETC "/licence-server.allow", error)) << error;
    EXPECT_EQ(list.size(), 2u);
    const std::string lmremove = "/opt/flexlm/bin/lmremove";
    EXPECT_TRUE(list.permits(lmremove, {"-c", "/opt/lic/a.dat", "feat", "bob", "ws2", ":0"}));
    EXPECT_TRUE(list.permits("/opt/flexlm/bin/lmutil",
                             {"lmremove", "-c", "27000@lic1", "feat", "bob", "ws2", "/dev/pts/1"}));
    EXPECT_FALSE(list.permits("/opt/flexlm/bin/lmutil",
                              {"lmstat", "-c", "27000@lic1", "feat", "bob", "ws2", "/dev/pts/1"}));
    EXPECT_FALSE(list.permits(lmremove, {"-c", "a", "feat", "bob", "ws2"}));
    EXPECT_FALSE(list.permits("lmremove", {"-c", "a", "feat", "bob", "ws2", ":0"}));

    EXPECT_FALSE(list.parse("lmremove -c <licence>\n", error));
    EXPECT_EQ(error, "line 1: the program needs an absolute path");
}

} // namespace
