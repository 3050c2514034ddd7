#include "Logger/LogSettings.h"
#include "Torvane/FreezeAnalyzer.h"
#include "Torvane/Triggers.h"

#include "support/AnalyzerFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorix;

namespace {

struct CompareCase {
    double value;
    std::vector<double> values;
    bool isRange;
    int op;
    bool result;
};

void PrintTo(const CompareCase& c, std::ostream* os) {
    *os << c.value << " op " << c.op;
}

class CompareTriggerTest : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareTriggerTest, Compares) {
    EXPECT_EQ(
        compareTrigger(GetParam().value, GetParam().values, GetParam().isRange, GetParam().op),
        GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Operators, CompareTriggerTest,
                         testing::Values(CompareCase{12, {8}, false, OP_GREATER_EQUAL, true},
                                         CompareCase{17, {17}, false, OP_LESS, false},
                                         CompareCase{3, {1, 5}, true, OP_LESS, false},
                                         CompareCase{6, {1, 5}, true, OP_GREATER, true},
                                         CompareCase{5, {1, 5}, true, OP_LESS_EQUAL, false},
                                         CompareCase{8, {8, 17}, true, OP_EQUAL, true},
                                         CompareCase{18, {8, 17}, true, OP_EQUAL, false},
                                         CompareCase{18, {8, 17}, true, OP_NOT_EQUAL, true},
                                         CompareCase{6, {6, 7}, false, OP_EQUAL, true},
                                         CompareCase{7, {6, 7}, false, OP_EQUAL, true},
                                         CompareCase{1, {6, 7}, false, OP_EQUAL, false},
                                         CompareCase{2.5, {2.5}, false, OP_NOT_EQUAL, false},
                                         CompareCase{1, {}, false, OP_EQUAL, false},
                                         CompareCase{1, {1}, false, OP_NONE, false}));

TEST(TriggerText, Forms) {
    EXPECT_EQ(triggerText(false, TRIGGER_HOUR, 17, OP_LESS, {17}, false),
              "NOT triggered: hour(17) < 17\r\n");
    EXPECT_EQ(triggerText(true, TRIGGER_HOUR, 12, OP_EQUAL, {8, 17}, true),
              "TRIGGERED: hour(12) = [8-17]\r\n");
    EXPECT_EQ(triggerText(true, TRIGGER_MDAY, 2, OP_EQUAL, {1, 2, 3}, false),
              "TRIGGERED: mday(2) = [1,2,3]\r\n");
    EXPECT_EQ(triggerText(true, TRIGGER_COUNT, 3, OP_GREATER, {2.5}, false),
              "TRIGGERED: count(3) > 2.5\r\n");
    EXPECT_EQ(triggerText(false, 12, 0, 9, {}, false), "NOT triggered: ERR(0) ERR []\r\n");
}

class DecisionTest : public QuorixTest::AnalyzerFixture {
protected:
    void SetUp() override { setDebugLevel(2); }
    void TearDown() override { setDebugLevel(5); }

    void process(int pid, const std::string& exe,
                 ActivitySample sample = {0, SAMPLE_OK, 0, 0, 0, 0}) {
        AnalyzerFixture::process(pid, exe, "root", sample);
    }

    // The request files of the run with their "ref=" lines ("" for a file without one).
    std::vector<std::pair<std::string, std::string>> requestTexts() {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& entry : std::filesystem::directory_iterator(workFolder)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("disable-") || !name.ends_with(".request"))
                continue;
            std::ifstream file(entry.path());
            const std::string text((std::istreambuf_iterator<char>(file)), {});
            const auto ref = text.find("ref=");
            found.emplace_back(ref == std::string::npos
                                   ? std::string()
                                   : text.substr(ref + 4, text.find('\n', ref) - ref - 4),
                               text);
        }
        return found;
    }

    // The same by their "ref=" line.
    std::map<std::string, std::string> requests() {
        std::map<std::string, std::string> found;
        for (auto& [ref, text] : requestTexts())
            found[ref] = std::move(text);
        return found;
    }

    // Every process of the host idle past the one-hour time-out.
    void idleForLong() {
        for (const auto& process : host)
            analyzer.status().table()[process.pid] = {STATE_ACTIVE, DateTime().seconds() - 9000};
    }
};

const std::string criteria = "keyboard=0 40\nmouse=0 40\ncpu=5 10\ni/o=1000 10\n";

std::string app(const std::string& handle, const std::string& exe, const std::string& more) {
    return "handle=" + handle + "\nexe=" + exe + "\ntimeout=3600\n" + criteria + more + "-\n";
}

TEST_F(DecisionTest, IdleInstancesPastTheirTimeOutAreDisabled) {
    start("BEGINglobal\ndisable-threshold: 80\nEND\nBEGINapplications\n" +
          app("cad", "/opt/cad", "method=suspend\n") +
          app("solver", "/opt/solver",
              "method=terminate\nrestart=\"/opt/solver --resume\",/opt/x\n") +
          app("view", "/opt/view", "method=suspend\nirq=600\n") + "END\n" +
          "BEGINrules\n1, cad, hour>=0\n2, solver, week>1\n3, view, hour>24\n4, view, "
          "count>=1\nEND\n");
    process(120, "/opt/cad", {0, SAMPLE_OK, 0, 0, 2, 5000}); // weight 40 + 40 + 10 = 90
    process(130, "/opt/solver");
    process(140, "/opt/view");
    const int now = DateTime().seconds();
    auto& table = analyzer.status().table();
    for (const int pid : {120, 130, 140})
        table[pid] = {STATE_ACTIVE, now - 4000};

    EXPECT_EQ(analyzer.run(60), 3);
    const auto files = requests();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(
        files.at("cad"),
        "debug=2\t/var/log/quorix/\troot\t120\nmethod=susp\nref=cad\nproc=120\nserver=lic1:1700\n");
    EXPECT_EQ(files.at("solver"),
              "debug=2\t/var/log/quorix/\troot\t130\nmethod=term\ntimeout=30\n"
              "restart=\"/opt/solver --resume\"\nrestart=/opt/x\nref=solver\nproc=130:/opt/solver\n"
              "server=lic1:1700\n");
    EXPECT_TRUE(files.at("view").ends_with("server=lic1:1700\nirq=600\n"));
    EXPECT_EQ(table.at(120).state, STATE_DISABLED);
    EXPECT_EQ(table.at(130).state, STATE_DISABLED);
    EXPECT_EQ(table.at(140).state, STATE_IRQ);
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_TRUE(launches[0].starts_with("root|" + (folder / "disabler") + "|\"" +
                                        folder.path().string() + "/disable-"));
    struct stat info {};
    const std::string first = launches[0].substr(launches[0].rfind('|') + 2);
    ASSERT_EQ(::stat(first.substr(0, first.size() - 1).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string log = freezeLog();
    EXPECT_NE(
        log.find("cad:cad:\\\\ws\\root:120:/opt/cad:none::::1:0:0:2:5000:90:4000:1:1:norm:2\r\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("# TRUE: weight(90) >= threshold(80)\r\n# TRUE: idle time(P1H6M40S) >= "
                       "timout(P1H)\r\n"),
              std::string::npos);
    EXPECT_NE(log.find(":2:norm:2\r\n"), std::string::npos); // view, set on IRQ
    EXPECT_NE(log.find("# NOT triggered: hour("), std::string::npos);
}

TEST_F(DecisionTest, TimeOutsWeightsAndFirstRuns) {
    start("BEGINglobal\ndisable-threshold: 80\nEND\nBEGINapplications\n" +
          app("low", "/a/low", "method=log\n") + app("high", "/a/high", "method=log\n") +
          app("busy", "/a/busy", "method=log\n") + app("new", "/a/new", "method=log\n") +
          app("edge", "/a/edge", "method=log\n") +
          "handle=odd\nexe=/a/odd\ntimeout=3601\nmethod=log\n" + criteria + "-\nEND\n" +
          "BEGINpriorities\nlow, *, *, *, low\nhigh, *, *, *, high\nodd, *, *, *, low\nEND\n" +
          "BEGINrules\n1, low, hour>=0\n2, high, hour>=0\n3, busy, hour>=0\n4, new, hour>=0\n5, "
          "edge, hour>=0\n6, odd, hour>=0\nEND\n");
    process(1, "/a/low");
    process(2, "/a/high");
    process(3, "/a/busy", {0, SAMPLE_OK, 1, 1, 0, 0}); // weight 20
    process(4, "/a/new");
    process(5, "/a/edge", {0, SAMPLE_OK, 0, 0, 5, 1000}); // at the thresholds: every weight
    process(6, "/a/odd");
    const int now = DateTime().seconds();
    auto& table = analyzer.status().table();
    table[1] = {STATE_ACTIVE, now - 1800};
    table[2] = {STATE_ACTIVE, now - 7000};
    table[3] = {STATE_ACTIVE, now - 99999};
    table[5] = {STATE_ACTIVE, now - 3600};
    table[6] = {STATE_ACTIVE, now - 1800};
    EXPECT_EQ(analyzer.run(60), 6);
    const auto log = recording.messenger->texts;
    const auto logged = [&](const std::string& text) {
        return std::find(log.begin(), log.end(), text) != log.end();
    };
    EXPECT_TRUE(logged("Not disabling 1 (low). Only logging.")); // 1800 s reach the halved time-out
    EXPECT_FALSE(logged("Not disabling 2 (high). Only logging.")); // 7000 s do not reach 7200
    EXPECT_TRUE(logged("NOT disabling 3 = \"/a/busy \" due to low weight..."));
    EXPECT_GE(table.at(3).since, now);                            // its idle clock starts again
    EXPECT_FALSE(logged("Not disabling 4 (new). Only logging.")); // seen for the first time
    EXPECT_GE(table.at(4).since, now);
    EXPECT_TRUE(logged("Not disabling 5 (edge). Only logging."));
    EXPECT_TRUE(logged("Not disabling 6 (odd). Only logging.")); // 3601 halved is 1800
    EXPECT_EQ(table.at(1).state, STATE_ACTIVE);                  // only logged: no state change
}

TEST_F(DecisionTest, MissingHostAgentLeavesTheStates) {
    agentPresent = false;
    start("BEGINglobal\ndisable-threshold: 10\nEND\nBEGINapplications\n" +
          app("cad", "/opt/cad", "method=suspend\n") + "END\nBEGINrules\n1, cad, count>=1\nEND\n");
    process(120, "/opt/cad");
    const int since = DateTime().seconds() - 9000;
    analyzer.status().table()[120] = {STATE_ACTIVE, since};
    analyzer.run(60);
    std::string params;
    EXPECT_TRUE(recording.messenger->hasMessage(35, &params));
    EXPECT_NE(params.find("s4.5\x1A"), std::string::npos);
    EXPECT_TRUE(recording.messenger->hasMessage(34));
    EXPECT_EQ(analyzer.status().table().at(120).state, STATE_ACTIVE);
    EXPECT_EQ(analyzer.status().table().at(120).since, since); // so the next run tries again
}

TEST_F(DecisionTest, InactiveAndLoggedItemsLeaveNoRequestFile) {
    start("BEGINglobal\ndisable-threshold: 10\nEND\nBEGINapplications\n" +
          app("off", "/opt/off", "method=none\n") + app("watched", "/opt/watched", "method=log\n") +
          "END\nBEGINrules\n1, off, count>=1\n2, watched, count>=1\nEND\n");
    process(110, "/opt/off");
    process(120, "/opt/watched");
    idleForLong();
    analyzer.run(60);
    EXPECT_TRUE(recording.messenger->contains("Not disabling 110 (off) Inactive."));
    EXPECT_TRUE(recording.messenger->contains("Not disabling 120 (watched). Only logging."));
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(launches.empty());
}

TEST_F(DecisionTest, ARequestHoldsOnlyItsOwnItemsLines) {
    // Standby without a standby program fails after the request has begun.
    start("BEGINglobal\ndisable-threshold: 10\nEND\nBEGINapplications\n" +
          app("a-host", "/opt/host", "method=standby\n") +
          app("b-cad", "/opt/cad", "method=susp\n") +
          "END\nBEGINrules\n1, a-host, count>=1\n2, b-cad, count>=1\nEND\n");
    process(110, "/opt/host");
    process(120, "/opt/cad");
    idleForLong();
    analyzer.run(60);
    EXPECT_TRUE(recording.messenger->contains("Standby not supported by this client!"));
    const auto files = requests();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second,
              "debug=2\t/var/log/quorix/"
              "\troot\t120\nmethod=susp\nref=b-cad\nproc=120\nserver=lic1:1700\n");
    EXPECT_EQ(launches.size(), 1u);
}

// The Disabler ends and restarts a program by the path in its request line: a path that no line
// can carry as it is gets no request, rather than one that names another program.
TEST_F(DecisionTest, TerminateRequestsCarryEachPathAsItIs) {
    struct PathCase {
        std::string realPath;
        bool carried;
    };
    const PathCase cases[] = {{"/opt/solver run", true}, {"/opt/solver:2", true},
                              {" /opt/solver", true},    {"/opt/solver\nrestart=/bin/sh", false},
                              {"/opt/sol\rver", false},  {"/opt/solver ", false},
                              {"/opt/solver\t", false}};
    start("BEGINglobal\ndisable-threshold: 10\nEND\nBEGINapplications\n" +
          app("solver", "/opt/solver", "method=terminate\n") +
          "END\nBEGINrules\n1, solver, count>=1\nEND\n");
    std::map<int, int> since;
    int pid = 130;
    for (const PathCase& c : cases) {
        host.push_back({pid, "/opt/solver", "", "", "root", "\\\\ws\\root", {}, 0, "", c.realPath});
        samples[pid] = {0, SAMPLE_OK, 0, 0, 0, 0};
        since[pid] = DateTime().seconds() - 9000;
        analyzer.status().table()[pid] = {STATE_ACTIVE, since[pid]};
        ++pid;
    }
    analyzer.run(60);

    std::set<std::string> procLines;
    for (const auto& [ref, text] : requestTexts()) {
        EXPECT_EQ(ref, "solver");
        const auto at = text.find("\nproc=");
        ASSERT_NE(at, std::string::npos) << text;
        ASSERT_TRUE(text.ends_with("\nserver=lic1:1700\n")) << text;
        procLines.insert(text.substr(at + 1, text.size() - at - 19));
    }
    std::set<std::string> expected;
    pid = 130;
    for (const PathCase& c : cases) {
        const auto& status = analyzer.status().table().at(pid);
        if (c.carried) {
            expected.insert("proc=" + std::to_string(pid) + ":" + c.realPath);
            EXPECT_EQ(status.state, STATE_DISABLED) << pid;
        } else {
            EXPECT_EQ(status.state, STATE_ACTIVE) << pid;
            EXPECT_EQ(status.since, since[pid]) << pid; // tried again next run
        }
        ++pid;
    }
    EXPECT_EQ(procLines, expected);
    EXPECT_EQ(launches.size(), expected.size());
    EXPECT_TRUE(recording.messenger->hasMessage(34));
}

// A request that does not reach the disk whole must not go to the Disabler: the work folder is
// a full file system, mounted in a child's own mount namespace.
TEST_F(DecisionTest, RequestThatCannotBeWrittenIsNotHandedOver) {
    constexpr int noNamespace = 77;
    workFolder = folder / "work";
    std::filesystem::create_directory(workFolder);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", workFolder.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(noNamespace);
        std::ofstream filler(workFolder + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
        start("BEGINglobal\ndisable-threshold: 10\nEND\nBEGINapplications\n" +
              app("cad", "/opt/cad", "method=suspend\n") +
              "END\nBEGINrules\n1, cad, count>=1\nEND\n");
        process(120, "/opt/cad");
        idleForLong();
        const int since = analyzer.status().table().at(120).since;
        analyzer.run(60);
        std::string params;
        EXPECT_TRUE(recording.messenger->hasMessage(28, &params));
        EXPECT_NE(params.find(workFolder + "/disable-"), std::string::npos) << params;
        EXPECT_TRUE(recording.messenger->hasMessage(34));
        EXPECT_TRUE(launches.empty());
        EXPECT_TRUE(requests().empty());
        EXPECT_EQ(analyzer.status().table().at(120).state, STATE_ACTIVE);
        EXPECT_EQ(analyzer.status().table().at(120).since, since); // tried again next run
        std::fflush(nullptr);
        ::_exit(HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == noNamespace)
        GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are above";
}

} // namespace
