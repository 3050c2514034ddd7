#include "disabler/LicenseRemover.h"
#include "disabler/ServerJobSender.h"
#include "disabler/StepQueues.h"

#include "support/ScriptedTools.h"

#include <gtest/gtest.h>

using namespace Quorix;
using QuorixTest::ScriptedSender;
using QuorixTest::ScriptedTools;
using QuorixTest::ToolReply;

namespace {

const std::string removeArgs = "lmremove -c 7600@lic1 CAD_BASE alice ws12 :0";
const ToolReply released{RUN_FINISHED, 0, "lmremove: done\n"};
const ToolReply notFound{RUN_FINISHED, 0, "lmremove: license not found\n"};

class LicenseRemoverTest : public testing::Test {
protected:
    void addLicense(const std::string& command) {
        event.licenses.push_back({"CAD_BASE", {}, command, false});
    }
    // Waits only as recorded; a cancel may be set at a wait of the given length.
    LicenseRemover remover(LicenseJobSender& server) {
        return LicenseRemover(tools, server, log, [this](auto duration, const auto& cancelled) {
            waits.push_back(static_cast<int>(duration.count() / 1000));
            if (waits.back() == cancelAtWait)
                event.releaseCancelled = true;
            return !cancelled();
        });
    }
    bool release(ReleaseMode mode = ReleaseMode::CLIENT) {
        return remover(sender).removeLicense(event, mode, settings, queues);
    }
    std::vector<std::string> details() { return QuorixTest::takeDetails(queues); }

    DisableEvent event;
    RequestSettings settings;
    StepQueues queues;
    DebugLog log;
    ScriptedTools tools;
    ScriptedSender sender;
    std::vector<int> waits;
    int cancelAtWait = -1;
};

struct FirstRunCase {
    const char* name;
    ToolReply reply;
    const char* detail; // the licence's result text; empty when released
};

class FirstRunTest : public LicenseRemoverTest, public testing::WithParamInterface<FirstRunCase> {};

// Only an exit code of 0 releases; every failure names the command, nothing goes to the server.
TEST_P(FirstRunTest, OutcomeOfOneRun) {
    const FirstRunCase& c = GetParam();
    addLicense("lmutil " + removeArgs);
    tools.replies["lmutil"] = {c.reply};
    const bool ok = release();
    const std::string summary = ok ? "Removed: 1 of 1 license(s)"
                                   : "Removed: 0 of 1 license(s)\n"
                                     "Please contact system administrator!";
    EXPECT_EQ(ok, std::string(c.detail).empty());
    EXPECT_EQ(event.licenses[0].removed, ok);
    const std::vector<std::string> expected =
        ok ? std::vector<std::string>{summary}
           : std::vector<std::string>{c.detail + ("lmutil " + removeArgs), summary};
    EXPECT_EQ(details(), expected);
    EXPECT_EQ(queues.takeAbortCode(), ok ? ABORT_NONE : ABORT_RELEASE_FAILED);
    EXPECT_TRUE(queues.takeErrorFlag()); // the details list opens after every release
    EXPECT_EQ(tools.runs.size(), 1u);
    EXPECT_TRUE(sender.jobs.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Results, FirstRunTest,
    testing::Values(
        FirstRunCase{"Released", released, ""},
        FirstRunCase{"ToolMissing",
                     {RUN_FINISHED, 127, "exec: cannot start lmutil\n"},
                     "Failed to execute license remove: "},
        FirstRunCase{"ToolFailed",
                     {RUN_FINISHED, 9, "lmremove: server down\n"},
                     "License remove failed with exit code 9: "},
        FirstRunCase{"NoPipe", {RUN_NO_PIPE, 0, ""}, "Could not pipe stdout: "},
        FirstRunCase{
            "HelperMissing", {RUN_CANNOT_START, 0, ""}, "Failed to execute license remove: "},
        FirstRunCase{"NoOutputFile", {RUN_NO_OUTPUT_FILE, 0, ""}, "Could not read read file: "},
        FirstRunCase{"NotStoppable",
                     {RUN_CANNOT_STOP, 0, ""},
                     "License remove timed out, but the command could not be terminated: "},
        FirstRunCase{"TimedOut", {RUN_STOPPED, 0, ""}, "Unknown error while executing: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LicenseRemoverTest, NotFoundIsRetriedThenHandedToTheServerAndWatched) {
    addLicense("\"/opt/flex tools/lmutil\" " + removeArgs);
    // First run and the seven passes say "not found"; the third look after the hand-over not.
    tools.replies["/opt/flex tools/lmutil"] = {notFound, notFound, notFound, notFound,
                                               notFound, notFound, notFound, notFound,
                                               notFound, notFound, released};
    EXPECT_TRUE(release());
    EXPECT_EQ(waits, (std::vector<int>{0, 10, 0, 60, 0, 180, 0, 10, 10, 10}));
    EXPECT_EQ(sender.jobs, std::vector<std::string>{"\"/opt/flex tools/lmutil\" " + removeArgs});
    EXPECT_TRUE(event.licenses[0].removed);
    EXPECT_EQ(details(), std::vector<std::string>{"Removed: 1 of 1 license(s)"});
    EXPECT_EQ(queues.takeAbortCode(), ABORT_NONE);
}

TEST_F(LicenseRemoverTest, ServerWaitEndsAfterItsBudget) {
    addLicense("lmutil " + removeArgs);
    tools.replies["lmutil"] = {notFound};
    EXPECT_FALSE(release());
    const std::vector<int> passes{0, 10, 0, 60, 0, 180, 0};
    EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 7), passes);
    EXPECT_EQ(std::vector<int>(waits.begin() + 7, waits.end()), std::vector<int>(12, 10));
    EXPECT_FALSE(event.licenses[0].removed);
    EXPECT_EQ(details(), std::vector<std::string>{"Removed: 0 of 1 license(s)\n"
                                                  "Please contact system administrator!"});
    EXPECT_EQ(queues.takeAbortCode(), ABORT_RELEASE_FAILED);
}

// The server refused the second job, but the licence went all the same (its holder quit): the
// watch after the hand-over looks at it too, and the count says so.
TEST_F(LicenseRemoverTest, TheWatchAlsoLooksAtLicencesTheServerRefused) {
    addLicense("lmutil " + removeArgs);
    addLicense("/opt/lm/lmremove -c 7600@lic1 SOLVER alice ws12 :0");
    const std::deque<ToolReply> notFoundThenReleased{
        notFound, notFound, notFound, notFound, notFound, notFound, notFound, notFound, released};
    tools.replies["lmutil"] = notFoundThenReleased;
    tools.replies["/opt/lm/lmremove"] = notFoundThenReleased;
    sender.answers = {true, false};
    EXPECT_TRUE(release());
    EXPECT_EQ(sender.jobs.size(), 2u);
    EXPECT_EQ(tools.runs.back(), "/opt/lm/lmremove -c 7600@lic1 SOLVER alice ws12 :0");
    EXPECT_TRUE(event.licenses[0].removed);
    EXPECT_TRUE(event.licenses[1].removed);
    EXPECT_EQ(details(), std::vector<std::string>{"Removed: 2 of 2 license(s)"});
    EXPECT_EQ(queues.takeAbortCode(), ABORT_NONE);
}

// The watch lasts while a licence the server took is still not found, whatever those it refused
// do; the count is of the licences released, taken or refused.
TEST_F(LicenseRemoverTest, TheWatchLastsUntilEveryTakenLicenceIsGone) {
    const std::deque<ToolReply> firstRunAndPasses(8, notFound);
    struct Case {
        const char* name;
        std::vector<bool> answers;       // the server's, per licence
        std::vector<int> looksUntilGone; // per licence; 0: never
        std::size_t looks;               // the watch's 10-second waits
        std::vector<bool> removed;
    };
    const std::vector<Case> cases{
        {"refused goes first", {true, false}, {3, 1}, 3, {true, true}},
        {"refused stays", {true, false}, {2, 0}, 2, {true, false}},
        {"taken never goes", {true, false}, {0, 1}, 12, {false, true}},
        {"both taken", {true, true}, {1, 4}, 4, {true, true}},
        {"nothing taken", {false, false}, {1, 1}, 0, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        event.licenses.clear();
        tools = ScriptedTools{};
        sender = ScriptedSender{};
        waits.clear();
        sender.answers = {c.answers.begin(), c.answers.end()};
        int removed = 0;
        for (std::size_t index = 0; index < c.answers.size(); ++index) {
            const std::string program = "/opt/lm" + std::to_string(index) + "/lmremove";
            addLicense(program + " -c 7600@lic1 F" + std::to_string(index) + " alice ws12 :0");
            std::deque<ToolReply> replies = firstRunAndPasses;
            if (c.looksUntilGone[index] > 0) {
                replies.insert(replies.end(), static_cast<std::size_t>(c.looksUntilGone[index] - 1),
                               notFound);
                replies.push_back(released);
            }
            tools.replies[program] = replies;
            removed += c.removed[index];
        }
        const int total = static_cast<int>(c.answers.size());
        EXPECT_EQ(release(), removed == total);
        ASSERT_GE(waits.size(), 7u);
        EXPECT_EQ(std::vector<int>(waits.begin() + 7, waits.end()), std::vector<int>(c.looks, 10));
        for (std::size_t index = 0; index < c.removed.size(); ++index)
            EXPECT_EQ(event.licenses[index].removed, c.removed[index]) << index;
        std::string summary =
            "Removed: " + std::to_string(removed) + " of " + std::to_string(total) + " license(s)";
        if (removed < total)
            summary += "\nPlease contact system administrator!";
        EXPECT_EQ(details().back(), summary);
    }
}

TEST_F(LicenseRemoverTest, WithoutAServerTheFallbackFailsAtOnce) {
    addLicense("lmutil " + removeArgs);
    tools.replies["lmutil"] = {notFound};
    ServerJobSender realSender;
    EXPECT_FALSE(remover(realSender).removeLicense(event, ReleaseMode::CLIENT, settings, queues));
    EXPECT_EQ(waits.size(), 7u);
    EXPECT_EQ(details(), (std::vector<std::string>{
                             "No Quorix server to connect to, in order to remove the license\r\n"
                             "Failed to remove license",
                             "Removed: 0 of 1 license(s)\nPlease contact system administrator!"}));
}

TEST_F(LicenseRemoverTest, CancelStopsBeforeTheNextWaitAndLeavesTheRestUntouched) {
    addLicense("lmutil " + removeArgs);
    addLicense("lmutil lmremove -c 7600@lic1 SOLVER alice ws12 :0");
    tools.replies["lmutil"] = {notFound};
    cancelAtWait = 60;
    EXPECT_FALSE(release());
    EXPECT_EQ(waits, (std::vector<int>{0, 10, 0, 60}));
    EXPECT_EQ(tools.runs.size(), 8u); // the first run and three passes, of two each
    EXPECT_TRUE(sender.jobs.empty());
    EXPECT_EQ(details(), std::vector<std::string>{"Removed: 0 of 2 license(s)\n"
                                                  "Please contact system administrator!"});
}

TEST_F(LicenseRemoverTest, CancelDuringARunEndsTheRelease) {
    addLicense("lmutil " + removeArgs);
    addLicense("lmutil lmremove -c 7600@lic1 SOLVER alice ws12 :0");
    tools.replies["lmutil"] = {released};
    tools.duringRun = [this] { event.releaseCancelled = true; };
    EXPECT_FALSE(release());
    EXPECT_EQ(tools.runs.size(), 1u);
    EXPECT_FALSE(event.licenses[0].removed);
    EXPECT_FALSE(event.licenses[1].removed);
}

TEST_F(LicenseRemoverTest, CountsOnlyWhatWasReleasedAndNeverRemovesTwice) {
    addLicense("lmutil " + removeArgs);
    addLicense("lmutil lmremove -c 7600@lic1 SOLVER alice ws12 :0");
    tools.replies["lmutil"] = {released, {RUN_FINISHED, 1, "error\n"}};
    EXPECT_FALSE(release());
    EXPECT_TRUE(event.licenses[0].removed);
    EXPECT_FALSE(event.licenses[1].removed);
    EXPECT_EQ(details().back(), "Removed: 1 of 2 license(s)\nPlease contact system administrator!");

    // The next release (after a Terminate) runs only what is still held.
    tools.runs.clear();
    tools.replies["lmutil"] = {released};
    EXPECT_TRUE(release());
    EXPECT_EQ(tools.runs, std::vector<std::string>{"lmutil lmremove -c 7600@lic1 SOLVER alice "
                                                   "ws12 :0"});
    EXPECT_EQ(details().back(), "Removed: 2 of 2 license(s)");
}

TEST_F(LicenseRemoverTest, ServerModeSendsEveryJobWithTheDelay) {
    addLicense("lmutil " + removeArgs);
    addLicense("\"/opt/flex tools/lmutil\" lmremove -c 7600@lic1 SOLVER bob ws14 :0");
    settings.standbyReleaseDelay = "30";
    EXPECT_TRUE(release(ReleaseMode::SERVER));
    EXPECT_EQ(sender.jobs,
              (std::vector<std::string>{
                  "sleep 30;lmutil " + removeArgs,
                  "sleep 30;\"/opt/flex tools/lmutil\" lmremove -c 7600@lic1 SOLVER bob ws14 :0"}));
    EXPECT_TRUE(tools.runs.empty());
    EXPECT_EQ(details(), std::vector<std::string>{"Scheduled for removal: 2 of 2 license(s)"});
    EXPECT_EQ(queues.takeAbortCode(), ABORT_NONE);
    // Not confirmed yet: a resume must not wait for these licences to come back.
    EXPECT_FALSE(event.licenses[0].removed);

    sender.jobs.clear();
    sender.accepts = false;
    settings.standbyReleaseDelay = "0";
    event.licenses.pop_back();
    EXPECT_FALSE(release(ReleaseMode::SERVER));
    EXPECT_EQ(sender.jobs, std::vector<std::string>{"lmutil " + removeArgs});
    EXPECT_EQ(details(),
              (std::vector<std::string>{"Unable to connect to Quorix server lic1, port 7600\r\n"
                                        "Failed to remove license",
                                        "Scheduled for removal: 0 of 1 license(s)\n"
                                        "Please contact system administrator!"}));
    EXPECT_EQ(queues.takeAbortCode(), ABORT_RELEASE_FAILED);
}

TEST(LicenseRemoverSplit, ProgramAndArguments) {
    const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
        {"lmutil lmremove -c x f u h d", {"lmutil", "lmremove -c x f u h d"}},
        {"\"C:\\Program Files\\flex\\lmutil.exe\"  lmremove f",
         {"C:\\Program Files\\flex\\lmutil.exe", "lmremove f"}},
        {"  lmremove  ", {"lmremove", ""}},
        {"\"unclosed quote", {"unclosed quote", ""}},
    };
    for (const auto& [command, expected] : cases) {
        std::string program, arguments;
        LicenseRemover::splitCommand(command, program, arguments);
        EXPECT_EQ(std::make_pair(program, arguments), expected) << command;
    }
}

} // namespace
