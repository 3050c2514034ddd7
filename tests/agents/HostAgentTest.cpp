/*
 * Tests HostAgent, which starts the installed Disabler with one request file from a work folder on
 * root's RUN_PROG request, and refuses and logs anything else. The fixture builds a temporary
 * installation with a sticky, world-writable work folder. agentFor makes an agent whose log and
 * start callbacks only record into logged and started under guard. A request's third field is the
 * program path, a '|' and the quoted request path. The last test puts the agent behind an
 * IPCServer for the nobody account and sends both as that account and as the test itself, so the
 * sender judged comes from the socket.
 */
#include "HostAgent.h"

#include "IPC/IPCClient.h"
#include "IPC/IPCServer.h"
#include "support/OtherAccount.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace Quorix;
using QuorixTest::nobodyId;

namespace {

namespace fs = std::filesystem;

// Root with pid 4321, named by the kernel.
const MailSlot::Sender fromRoot{0, 4321, true};

// An installation whose work folder, like the real one, is open to every account (mode 1777),
// and an agent that records what it would start and what it logs.
class HostAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Others must be able to pass through the temporary root for the nobody account to reach
        // the work folder.
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        fs::create_directories(root.path() / "opt/bin");
        fs::create_directories(work);
        fs::create_directories(root.path() / "other");
        // 01777 adds the sticky bit: any account may create files, but only a file's owner may
        // rename or remove it; AWorkFolderOthersMayRenameInIsRefused drops that bit.
        ASSERT_EQ(::chmod(work.c_str(), 01777), 0);
    }

    HostAgent agentFor(unsigned userId) {
        // The work folder is given with a trailing slash; userId is the account whose request
        // files are accepted, the test's own here and nobody's in TheKernelNamesTheSender.
        HostAgentSettings settings{disabler, work + "/", userId};
        return HostAgent(
            settings,
            [this](const std::string& line) {
                std::lock_guard hold(guard);
                logged.push_back(line);
            },
            [this](const std::vector<std::string>& argv, int&) {
                std::lock_guard hold(guard);
                started.push_back(argv);
                return true;
            });
    }

    // A request file of root's in the folder.
    std::string request(const std::string& folder, const std::string& name) {
        const std::string path = folder + "/" + name;
        std::ofstream(path) << "method=susp\n";
        return path;
    }

    std::string lastLog() {
        std::lock_guard hold(guard);
        return logged.empty() ? "" : logged.back();
    }

    QuorixTest::TempDir root;
    // A blank in the path, which the quotes around the request keep in one argument.
    const std::string work = root / "work dir";
    const std::string disabler = root / "opt/bin/disabler";
    // Guards logged and started, which the agent's callbacks may fill from the server's thread in
    // TheKernelNamesTheSender.
    std::mutex guard;
    std::vector<std::string> logged;
    std::vector<std::vector<std::string>> started;
};

TEST_F(HostAgentTest, RootsRequestStartsTheInstalledDisablerWithTheRequestAlone) {
    HostAgent agent = agentFor(::geteuid());
    const std::string path = request(work, "disable-1.request");
    // With and without trailing blanks the argv must be the same: the program, then the path
    // without its quotes.
    for (const std::string& argument : {"\"" + path + "\"", "\"" + path + "\"  "}) {
        started.clear();
        EXPECT_TRUE(agent.handle(fromRoot, "RUN_PROG", "disabler", disabler + "|" + argument, ""));
        EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{disabler, path}}));
        EXPECT_NE(lastLog().find("started"), std::string::npos) << lastLog();
    }
}

TEST_F(HostAgentTest, WhatItCannotStartIsLogged) {
    // Built without agentFor so its starter can fail with ENOENT.
    HostAgent agent(
        {disabler, work + "/", ::geteuid()},
        [this](const std::string& line) { logged.push_back(line); },
        [](const std::vector<std::string>&, int& error) {
            error = ENOENT;
            return false;
        });
    const std::string path = request(work, "disable-2.request");
    EXPECT_FALSE(
        agent.handle(fromRoot, "RUN_PROG", "disabler", disabler + "|\"" + path + "\"", ""));
    EXPECT_NE(lastLog().find("could not start"), std::string::npos) << lastLog();
}

// Everything but root's request for the installed Disabler with one request file of this
// user's in the work folder is refused, logged with the sender and why, and starts nothing.
TEST_F(HostAgentTest, AnythingElseIsRefusedAndLoggedWithTheSender) {
    const std::string mine = request(work, "mine.request");
    const std::string quoted = "\"" + mine + "\"";
    const std::string outside = request(root / "other", "outside.request");
    const std::string linked = request(work, "linked.request");
    // A hard link elsewhere gives linked.request a second name.
    ASSERT_EQ(::link(linked.c_str(), (root / "other/second-name").c_str()), 0);
    // As nobody, plants a file of that account's, a symbolic link to root's request and a FIFO in
    // the work folder, which the sticky mode allows.
    ASSERT_EQ(QuorixTest::runAsNobody([&] {
                  std::ofstream(work + "/planted.request") << "method=term\n";
                  const bool planted =
                      ::symlink(mine.c_str(), (work + "/link.request").c_str()) == 0 &&
                      ::mkfifo((work + "/fifo.request").c_str(), 0666) == 0;
                  return planted && fs::exists(work + "/planted.request") ? 0 : 1;
              }),
              0);

    struct Case {
        const char* what;
        MailSlot::Sender sender;
        std::string command;
        std::string field3;
        std::string reason;
    };
    // Each reason is a piece of the log line, and every line starts with refused, the quoted
    // command and from.
    const std::vector<Case> cases = {
        {"another account",
         {nobodyId, 777, true},
         "RUN_PROG",
         disabler + "|" + quoted,
         "uid 65534 pid 777: only root may ask"},
        {"a sender the kernel did not name",
         {0, 0, false},
         "RUN_PROG",
         disabler + "|" + quoted,
         "unknown sender: only root may ask"},
        {"another command", fromRoot, "COMMAND", disabler + "|" + quoted, "not a Disabler start"},
        {"another program", fromRoot, "RUN_PROG", "/bin/sh|" + quoted, "not the installed"},
        {"the Disabler by another spelling", fromRoot, "RUN_PROG",
         root / "opt/bin//disabler|" + quoted, "not the installed"},
        {"no separator", fromRoot, "RUN_PROG", disabler, "not the installed"},
        {"a second argument", fromRoot, "RUN_PROG", disabler + "|" + quoted + " -x",
         "one argument, not 2"},
        {"no argument", fromRoot, "RUN_PROG", disabler + "| ", "one argument, not 0"},
        {"a request outside the work folder", fromRoot, "RUN_PROG",
         disabler + "|\"" + outside + "\"", "not a file of the work folder"},
        {"a way out of the work folder", fromRoot, "RUN_PROG",
         disabler + "|\"" + work + "/../other/outside.request\"", "not a file of the work folder"},
        {"the work folder itself", fromRoot, "RUN_PROG", disabler + "|\"" + work + "/..\"",
         "not a file of the work folder"},
        {"a missing request", fromRoot, "RUN_PROG", disabler + "|\"" + work + "/gone.request\"",
         "cannot be opened"},
        {"a request another account planted", fromRoot, "RUN_PROG",
         disabler + "|\"" + work + "/planted.request\"", "belongs to uid 65534"},
        {"a planted link to a request", fromRoot, "RUN_PROG",
         disabler + "|\"" + work + "/link.request\"", "is a link"},
        {"a planted FIFO", fromRoot, "RUN_PROG", disabler + "|\"" + work + "/fifo.request\"",
         "not a regular file"},
        {"a request with a second name", fromRoot, "RUN_PROG", disabler + "|\"" + linked + "\"",
         "more than one name"},
        {"a line break in the program", fromRoot, "RUN_PROG", "/bin/sh\nstarted|" + quoted,
         "\"/bin/sh?started\" is not"},
    };
    HostAgent agent = agentFor(::geteuid());
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.what);
        EXPECT_FALSE(agent.handle(refused.sender, refused.command, "disabler", refused.field3, ""));
        // rfind at position 0 checks that the last log line begins with the refusal prefix.
        EXPECT_EQ(lastLog().rfind("refused \"" + refused.command + "\" from ", 0), 0) << lastLog();
        EXPECT_NE(lastLog().find(refused.reason), std::string::npos) << lastLog();
    }
    // No case, not even those refused only after the file checks, reached the starter.
    EXPECT_TRUE(started.empty());
}

// 0777 without the sticky bit lets other accounts rename over a request, so even root's valid
// request is refused.
TEST_F(HostAgentTest, AWorkFolderOthersMayRenameInIsRefused) {
    HostAgent agent = agentFor(::geteuid());
    const std::string path = request(work, "disable-3.request");
    ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
    EXPECT_FALSE(
        agent.handle(fromRoot, "RUN_PROG", "disabler", disabler + "|\"" + path + "\"", ""));
    EXPECT_NE(lastLog().find("lets other accounts replace files"), std::string::npos) << lastLog();
    EXPECT_TRUE(started.empty());
}

TEST(HostAgentName, BlanksInTheAccountBecomeUnderscores) {
    // The blank in the account name becomes an underscore after the Vigilo_ prefix.
    EXPECT_EQ(HostAgent::receiverName("john smith"), "Vigilo_john_smith");
}

// The sender the agent judges is the one the kernel names: the same message is refused from
// the account itself and taken from root.
TEST_F(HostAgentTest, TheKernelNamesTheSender) {
    QuorixTest::RuntimeDir runtime;
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
    // The server for uid nobodyId uses user/<uid>/quorix/mailslot in the runtime folder, so these
    // folders belong to that account.
    const std::string folder = runtime / ("user/" + std::to_string(nobodyId));
    ASSERT_TRUE(::mkdir(folder.c_str(), 0700) == 0 &&
                ::chown(folder.c_str(), nobodyId, nobodyId) == 0);
    // The account's own agent makes its folders.
    ASSERT_EQ(QuorixTest::runAsNobody([&] {
                  return ::mkdir((folder + "/quorix").c_str(), 0700) == 0 &&
                                 ::mkdir((folder + "/quorix/mailslot").c_str(), 0700) == 0
                             ? 0
                             : 1;
              }),
              0);
    const std::string path = request(work, "disable-4.request");
    // The request belongs to nobody to match agentFor(nobodyId), so only the sender decides the
    // outcome below.
    ASSERT_EQ(::chown(path.c_str(), nobodyId, nobodyId), 0);
    const std::string line = disabler + "|\"" + path + "\"";

    HostAgent agent = agentFor(nobodyId);
    IPCServer receiver(
        "Vigilo_nobody", CountedHandle<Logger>(),
        [&agent](const MailSlot::Sender& sender, const std::string& command,
                 const std::string& field2, const std::string& field3, const std::string& field4) {
            agent.handle(sender, command, field2, field3, field4);
        },
        nobodyId);
    // Polls logged every 20 ms for at most 10 seconds, as the server handles messages apart from
    // the sending thread.
    const auto waitForLines = [this](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard hold(guard);
                if (logged.size() >= count)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };

    // Sent as nobody: the same line as root's, refused only because of the sender.
    ASSERT_EQ(QuorixTest::runAsNobody([&] {
                  return IPCClient("Vigilo_nobody", nobodyId).send("RUN_PROG", "disabler", line, "")
                             ? 0
                             : 1;
              }),
              0);
    ASSERT_TRUE(waitForLines(1));
    EXPECT_NE(lastLog().find("from uid 65534 pid "), std::string::npos) << lastLog();
    EXPECT_NE(lastLog().find("only root may ask"), std::string::npos) << lastLog();

    // Sent by the test process, so the start is logged for uid 0 and this pid.
    ASSERT_TRUE(IPCClient("Vigilo_nobody", nobodyId).send("RUN_PROG", "disabler", line, ""));
    ASSERT_TRUE(waitForLines(2));
    EXPECT_NE(lastLog().find("for uid 0 pid " + std::to_string(::getpid())), std::string::npos)
        << lastLog();
    // Only root's request reached the starter.
    std::lock_guard hold(guard);
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{disabler, path}}));
}

} // namespace
