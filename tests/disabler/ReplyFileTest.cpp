/*
 * Tests how a Disabler answers a request file. ReplyFile builds each answer as a private .part
 * file in the request's folder, then renames it on finish, or when it is destroyed, to a reply
 * name that carries a process id and a counter, so a reader can take replies in name order. The
 * tests check names, modes and counter steps, and what happens when another account has taken a
 * name, when the folder refuses the rename, and when the request itself is removed. The Disabler
 * tests check which loaded requests get a rejection reply, and that load starts no process action.
 */
#include "disabler/ReplyFile.h"
#include "System/ThisProcess.h"
#include "disabler/Disabler.h"
#include "disabler/LicenseHooks.h"
#include "disabler/ProcessControl.h"

#include "support/DisablerFakes.h"
#include "support/FileEntry.h"
#include "support/OtherAccount.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

using namespace Quorix;
using QuorixTest::describeEntry;
using QuorixTest::namesIn;
using QuorixTest::readText;
using QuorixTest::writeText;

namespace {

// The key is the reference, then ';proc(' and the pids joined by commas. In the reference, '=',
// line ends, tab and '\x7f' each become '_', so no '=' or line break reaches the key:
// 'a=b\nc\r\td\x7f' gives 'a_b_c__d_'. UTF-8 bytes pass unchanged, and an empty event still gives
// ';proc()'.
TEST(ReplyKey, NamesTheReferenceAndThePids) {
    struct Case {
        std::string reference;
        std::vector<int> pids;
        std::string key;
    };
    const Case cases[] = {
        {"CAD app", {100, 200}, "CAD app;proc(100,200)"},
        {"a=b\nc\r\td\x7f", {7}, "a_b_c__d_;proc(7)"},
        {"Caf\xc3\xa9", {1}, "Caf\xc3\xa9;proc(1)"},
        {"", {}, ";proc()"},
    };
    for (const Case& c : cases) {
        DisableEvent event;
        event.reference = c.reference;
        for (const int pid : c.pids)
            event.processes.push_back({pid, "cmd"});
        EXPECT_EQ(replyKey(event), c.key) << c.reference;
    }
}

// Only the last extension of the file name is dropped, then '-pid-counter.reply' is added, here
// with pid 42 and counter 3. So 'a.b.request' gives 'a.b-42-3.reply' and a dot in the folder name
// is left alone. A name with no extension is kept whole, and so is '.request', whose only dot
// leads the name.
TEST(ReplyFinalPath, LosesOnlyTheFileNamesExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/q/disable-1.request", "/tmp/q/disable-1-42-3.reply"},
        {"/tmp/q/disable-1", "/tmp/q/disable-1-42-3.reply"},
        {"/tmp/q.d/disable-1", "/tmp/q.d/disable-1-42-3.reply"},
        {"/tmp/q.d/a.b.request", "/tmp/q.d/a.b-42-3.reply"},
        {"/tmp/q/.request", "/tmp/q/.request-42-3.reply"},
        {"disable-1.request", "disable-1-42-3.reply"},
    };
    for (const auto& [request, reply] : cases)
        EXPECT_EQ(ReplyFile::finalPath(request, 42, 3), reply) << request;
}

// The request lies in a folder every account can write.
class ReplyFileTest : public testing::Test {
protected:
    // Mode 01777 lets every account create names beside the request, but the sticky bit stops them
    // removing or renaming files they do not own.
    void SetUp() override { ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0); }

    // The name a reply with this counter gets when it is published from this process.
    std::string finalPath(int counter) const {
        return ReplyFile::finalPath(request, ThisProcess::processId(), counter);
    }

    // Declared before request, which is built from it: members are initialised in declaration
    // order.
    QuorixTest::TempDir folder;
    const std::string request = folder / "disable-7.request";
    const std::string key = "cad;proc(10)";
    DebugLog log;
};

TEST_F(ReplyFileTest, EachFinishedFileTakesTheNextCounter) {
    const std::string pid = std::to_string(ThisProcess::processId());
    {
        ReplyFile reply(request, log, ThisProcess::processId());
        // With nothing written, finish fails and creates no file.
        EXPECT_FALSE(reply.finish());
        EXPECT_TRUE(namesIn(folder.path()).empty());

        ASSERT_TRUE(reply.write(key, "disabled:susp"));
        EXPECT_TRUE(reply.isOpen());
        const std::vector<std::string> writing = namesIn(folder.path());
        ASSERT_EQ(writing.size(), 1u);
        // While open, the file has a .part name with this process id and a 16-hex-digit tag, not
        // yet a counter.
        EXPECT_TRUE(
            std::regex_match(writing[0], std::regex("disable-7-" + pid + "-[0-9a-f]{16}\\.part")))
            << writing[0];
        // A regular file of mode 0600 owned by uid 0.
        EXPECT_EQ(describeEntry(folder / writing[0]), "file 0600 0");
        // finish renames the file to counter 1 and closes it, so the next write opens a fresh
        // file.
        ASSERT_TRUE(reply.finish());
        EXPECT_FALSE(reply.isOpen());

        // Two writes before one finish land in the same file, which becomes counter 2.
        ASSERT_TRUE(reply.write(key, "running"));
        ASSERT_TRUE(reply.write(key, "disabled:term"));
        ASSERT_TRUE(reply.finish());
        // Left open: the end of the program publishes it.
        ASSERT_TRUE(reply.write(key, "abort"));
    }
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"disable-7-" + pid + "-1.reply",
                                                                "disable-7-" + pid + "-2.reply",
                                                                "disable-7-" + pid + "-3.reply"}));
    EXPECT_EQ(describeEntry(finalPath(1)), "file 0600 0");
    // Each write adds one 'key=value' line, in write order. Counter 3 exists only because the open
    // reply was published when it went out of scope.
    EXPECT_EQ(readText(finalPath(1)), key + "=disabled:susp\n");
    EXPECT_EQ(readText(finalPath(2)), key + "=running\n" + key + "=disabled:term\n");
    EXPECT_EQ(readText(finalPath(3)), key + "=abort\n");
}

// Another account guesses the names: a file of its own, a link to nowhere and a link to a
// file of root's. None of them is replaced or written through, and the reply keeps its counter
// (the monitor reads in name order) with a tag no one could guess.
TEST_F(ReplyFileTest, NamesTakenByAnotherAccountArePassedOver) {
    // A file of root's for a link to point at; its text must survive.
    const std::string target = folder / "target";
    writeText(target, "root's\n");
    // Named here: the child has a process id of its own.
    const std::string file = finalPath(1), nowhere = finalPath(2), toTarget = finalPath(3);
    // The child runs as nobody and creates all three names. It returns 0 only if the file holds
    // its text and both links were made, so a failed setup stops the test here.
    ASSERT_EQ(QuorixTest::runAsNobody([&] {
                  std::ofstream(file) << "planted\n";
                  const bool linked =
                      ::symlink((folder / "missing").c_str(), nowhere.c_str()) == 0 &&
                      ::symlink(target.c_str(), toTarget.c_str()) == 0;
                  return readText(file) == "planted\n" && linked ? 0 : 1;
              }),
              0);
    // Recorded now to show later that the planted file is exactly as it was.
    const std::string planted = describeEntry(finalPath(1));

    ReplyFile reply(request, log, ThisProcess::processId());
    ASSERT_TRUE(reply.write(key, "disabled:susp"));
    ASSERT_TRUE(reply.finish());

    // Collect the replies published under counter 1 with an added tag; exactly one must exist.
    std::vector<std::string> tagged;
    for (const std::string& name : namesIn(folder.path()))
        if (std::regex_match(name,
                             std::regex("disable-7-" + std::to_string(ThisProcess::processId()) +
                                        "-1-[0-9a-f]{16}\\.reply")))
            tagged.push_back(folder / name);
    ASSERT_EQ(tagged.size(), 1u);
    EXPECT_EQ(readText(tagged[0]), key + "=disabled:susp\n");
    EXPECT_EQ(describeEntry(tagged[0]), "file 0600 0");
    // Each guessed name and the file behind a link are unchanged, and the link to nowhere still
    // points at a missing name.
    EXPECT_EQ(describeEntry(finalPath(1)), planted);
    EXPECT_EQ(readText(finalPath(1)), "planted\n");
    EXPECT_EQ(describeEntry(finalPath(2)), "link 0777 65534");
    EXPECT_EQ(describeEntry(folder / "missing"), "missing");
    EXPECT_EQ(describeEntry(finalPath(3)), "link 0777 65534");
    EXPECT_EQ(readText(target), "root's\n");
}

TEST_F(ReplyFileTest, TheRequestGivesWayToTheFirstReplyOnly) {
    writeText(request, "method=suspend\n");
    ReplyFile reply(request, log, ThisProcess::processId());
    // consumeRequest removes nothing yet; the request stays while no reply is published.
    reply.consumeRequest();
    EXPECT_EQ(readText(request), "method=suspend\n");
    ASSERT_TRUE(reply.write(key, "disabled:susp"));
    EXPECT_EQ(readText(request), "method=suspend\n") << "until a reply is there to read";
    // The first finish publishes the reply and removes the request.
    ASSERT_TRUE(reply.finish());
    EXPECT_EQ(describeEntry(request), "missing");

    // A new request at the same path survives later finishes, because the removal applied to the
    // first finish only.
    writeText(request, "next request\n");
    ASSERT_TRUE(reply.write(key, "running"));
    ASSERT_TRUE(reply.finish());
    EXPECT_EQ(readText(request), "next request\n");
    // The second reply takes counter 2.
    EXPECT_EQ(readText(finalPath(2)), key + "=running\n");
}

// Root renames in any folder, so the reply is written by an account whose folder is closed to
// it while the file is published.
TEST(ReplyFileUnpublished, TheNextLinesJoinTheFileThatWasNotPublished) {
    QuorixTest::TempDir top;
    // 0755 keeps top passable for nobody.
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    const std::filesystem::path folder = top.path() / "replies";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // The folder belongs to nobody, so nobody's chmod can close it. Mode 0500 still allows reading
    // but not creating or renaming names inside.
    ASSERT_EQ(::chown(folder.c_str(), QuorixTest::nobodyId, QuorixTest::nobodyId), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    const std::string request = (folder / "disable-7.request").string();

    // Each failing step returns its own code. With the folder at 0500, finish cannot rename, so it
    // returns false and leaves the file open, and the next write appends to it. Once 0700 is back,
    // finish publishes both lines together.
    EXPECT_EQ(QuorixTest::runAsNobody([&] {
                  DebugLog log;
                  ReplyFile reply(request, log, ThisProcess::processId());
                  if (!reply.write("k", "disabled:susp"))
                      return 1;
                  if (::chmod(folder.c_str(), 0500) != 0)
                      return 2;
                  if (reply.finish())
                      return 3;
                  if (!reply.write("k", "running"))
                      return 4;
                  if (::chmod(folder.c_str(), 0700) != 0)
                      return 5;
                  return reply.finish() ? 0 : 6;
              }),
              0);
    // Exactly one file is left, with no .part behind it. The pid in its name is the child's, so
    // the pattern accepts any digits.
    const std::vector<std::string> names = namesIn(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("disable-7-[0-9]+-[0-9]+\\.reply")))
        << names[0];
    EXPECT_EQ(readText((folder / names[0]).string()), "k=disabled:susp\nk=running\n");
}

// A ProcessControl in which every action only counts a call and reports failure. pin and
// suspendRefusal do not count, so calls shows whether load asked for any other action.
class RecordingProcesses : public ProcessControl {
public:
    void pin(const std::vector<ProcessEntry>&, std::int64_t) override {}
    bool suspendProcesses(const std::vector<ProcessEntry>&, const StepQueues&,
                          std::string&) override {
        return called();
    }
    SuspendRefusal suspendRefusal() const override { return SuspendRefusal::GONE; }
    int resumeProcesses(const std::vector<ProcessEntry>&, std::string&) override {
        return called();
    }
    bool terminateProcesses(const std::vector<ProcessEntry>&, int, const StepQueues&,
                            std::string&) override {
        return called();
    }
    bool restartCommand(const std::string&, std::string&) override { return called(); }
    bool restartProgram(const std::string&, std::string&) override { return called(); }
    bool standbyProgramReady(const std::string&, std::string&) override { return called(); }
    bool runStandbyProgram(const std::string&, const std::string&, std::string&) override {
        return called();
    }

    int calls = 0;

private:
    bool called() {
        ++calls;
        return false;
    }
};

// How the request is set up: written by the test, handed to nobody with chown, or a symlink to a
// file written elsewhere.
enum class Owner { ROOT, NOBODY, LINK };

struct LoadCase {
    const char* name;
    std::string text;
    Owner owner;
    // Whether load accepts the request.
    bool loaded;
    std::string reply; // the first reply file's content; empty for none
};

// Shows each case by its name in test output rather than by its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class DisablerLoadTest : public testing::TestWithParam<LoadCase> {
protected:
    // As in ReplyFileTest, a sticky folder that every account can write.
    void SetUp() override { ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0); }

    QuorixTest::TempDir folder;
    const std::string request = folder / "disable-7.request";
    RecordingProcesses processes;
    QuorixTest::ScriptedLicenses licenses;
    DebugLog log;
};

TEST_P(DisablerLoadTest, AnswersARejectedRequestThatNamesProcesses) {
    const LoadCase& c = GetParam();
    // The link's target holds the text, so a Disabler that followed the link would read the
    // request.
    if (c.owner == Owner::LINK) {
        writeText(folder / "elsewhere", c.text);
        ASSERT_EQ(::symlink((folder / "elsewhere").c_str(), request.c_str()), 0);
    } else {
        writeText(request, c.text);
    }
    if (c.owner == Owner::NOBODY) {
        ASSERT_EQ(::chown(request.c_str(), QuorixTest::nobodyId, QuorixTest::nobodyId), 0);
    }
    // Taken before load, to show afterwards that the request was neither removed nor changed.
    const std::string before = describeEntry(request);
    {
        // The same ScriptedLicenses fills both license parameters. The braces destroy the Disabler
        // before any file is checked.
        Disabler disabler(request, processes, licenses, licenses, log);
        EXPECT_EQ(disabler.load(), c.loaded);
    }
    // At most one reply, under counter 1, holding the key followed by '=running:rejected'; counter
    // 2 must not exist.
    const std::string reply = ReplyFile::finalPath(request, ThisProcess::processId(), 1);
    EXPECT_EQ(c.reply.empty() ? describeEntry(reply) : readText(reply),
              c.reply.empty() ? "missing" : c.reply);
    EXPECT_EQ(describeEntry(ReplyFile::finalPath(request, ThisProcess::processId(), 2)), "missing");
    // Only a reply to an accepted request takes the request's place.
    EXPECT_EQ(describeEntry(request), before);
    // No case may start a process action while loading.
    EXPECT_EQ(processes.calls, 0);
}

// A valid suspend request; 'proc=100:/bin/cad' gives pid 100 with a command line.
const std::string acceptedText = "method=suspend\nref=cad app\nproc=100:/bin/cad\n";
// Adds a bad pid and a bare valid pid 200, so the request is rejected but still names 100 and 200.
const std::string badPidText = acceptedText + "proc=x\nproc=200\n";

// A rejection is answered only when it has a reference and at least one valid pid; NoValidPid and
// NoReference get no reply. A request owned by nobody, or reached through a link, is neither
// loaded nor answered, even with accepted text. An accepted request gets no reply at load. In the
// key, 'a=b' becomes 'a_b'.
INSTANTIATE_TEST_SUITE_P(
    Requests, DisablerLoadTest,
    testing::Values(
        LoadCase{"Accepted", acceptedText, Owner::ROOT, true, ""},
        LoadCase{"BadPidBesideGoodOnes", badPidText, Owner::ROOT, false,
                 "cad app;proc(100,200)=running:rejected\n"},
        LoadCase{"NoKnownMethod", "method=SUSP\nref=a=b\nproc=100\n", Owner::ROOT, false,
                 "a_b;proc(100)=running:rejected\n"},
        LoadCase{"InvalidChain", "method=term\nref=cad\nproc=100\n", Owner::ROOT, false,
                 "cad;proc(100)=running:rejected\n"},
        LoadCase{"RestartBeforeMethod", "restart=all\n" + acceptedText, Owner::ROOT, false,
                 "cad app;proc(100)=running:rejected\n"},
        LoadCase{"NoValidPid", "method=suspend\nref=cad\nproc=0\n", Owner::ROOT, false, ""},
        LoadCase{"NoReference", "method=suspend\nproc=100\nproc=x\n", Owner::ROOT, false, ""},
        LoadCase{"AcceptedOwnedByNobody", acceptedText, Owner::NOBODY, false, ""},
        LoadCase{"RejectedOwnedByNobody", badPidText, Owner::NOBODY, false, ""},
        LoadCase{"LinkToARequest", badPidText, Owner::LINK, false, ""}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// With no file at the path, load returns false and writes nothing, not even a reply.
TEST(DisablerLoad, AMissingRequestIsNoRequest) {
    QuorixTest::TempDir folder;
    RecordingProcesses processes;
    QuorixTest::ScriptedLicenses licenses;
    DebugLog log;
    Disabler disabler(folder / "disable-7.request", processes, licenses, licenses, log);
    EXPECT_FALSE(disabler.load());
    EXPECT_TRUE(namesIn(folder.path()).empty());
}

// Another account's request must not choose where the Disabler writes its log either.
TEST(DisablerLoad, OnlyAnAcceptedOwnerOpensTheRequestedLog) {
    // Owner 0 is root. The debug line gives level, folder, name and pids, separated by tabs. Only
    // for root's request does load succeed, log.wants(1) become true and one file appear in the
    // logs folder.
    for (const unsigned owner : {0u, QuorixTest::nobodyId}) {
        SCOPED_TRACE(owner);
        QuorixTest::RuntimeDir runtime;
        const std::filesystem::path logs = runtime.path() / "logs";
        ASSERT_TRUE(std::filesystem::create_directory(logs));
        const std::string request = runtime / "disable-7.request";
        writeText(request, "debug=1\t" + logs.string() + "\tbob\t100\n" + acceptedText);
        ASSERT_EQ(::chown(request.c_str(), owner, owner), 0);
        RecordingProcesses processes;
        QuorixTest::ScriptedLicenses licenses;
        DebugLog log;
        Disabler disabler(request, processes, licenses, licenses, log);
        EXPECT_EQ(disabler.load(), owner == 0);
        EXPECT_EQ(log.wants(1), owner == 0);
        EXPECT_EQ(namesIn(logs).size(), owner == 0 ? 1u : 0u);
    }
}

} // namespace
