#include "Logger/LogSettings.h"
#include "System/InventoryOps.h"
#include "Torvane/FreezeAnalyzer.h"

#include "support/AnalyzerFixture.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Quorix;

namespace {

class AnalysisRunTest : public QuorixTest::AnalyzerFixture {
protected:
    void SetUp() override { setDebugLevel(5); }

    void process(int pid, const std::string& exe, const std::string& user = "bob") {
        AnalyzerFixture::process(pid, exe, user);
    }

    std::vector<std::string> itemKeys() const {
        std::vector<std::string> keys;
        for (const auto& [key, item] : analyzer.items())
            keys.push_back(key);
        return keys;
    }
};

std::string block(const std::string& handle, const std::string& exe, const std::string& more = "") {
    return "handle=" + handle + "\nexe=" + exe + "\ntimeout=60\nmethod=suspend\n" + more + "-\n";
}

TEST_F(AnalysisRunTest, ExactMatchBeatsWildcardAndHandleOrderBreaksTies) {
    start("BEGINapplications\n" + block("alpha", "/opt/*/bin/cad") +
          block("beta", "/opt/x/bin/cad") + block("gamma", "/opt/x/*") + "END\n");
    process(10, "/opt/x/bin/cad");
    process(11, "/opt/y/bin/cad");
    process(12, "/opt/x/lib/tool");
    EXPECT_EQ(analyzer.run(60), 3);
    EXPECT_EQ(itemKeys(),
              (std::vector<std::string>{"alpha 11 /opt/*/bin/cad ", "beta 10 /opt/x/bin/cad ",
                                        "gamma 12 /opt/x/* "}));
}

// A priority entry names users through their local groups: the account must be in one.
#ifdef _WIN32
const std::string privileged = "Administrator";
#else
const std::string privileged = "root";
#endif

TEST_F(AnalysisRunTest, MultipleMakesOneItemExclusionsAndTotalPriority) {
    if (InventoryOps::getGroupsOfUser(privileged).empty())
        GTEST_SKIP() << privileged << " is in no local group here (Wine lists none)";
    start("BEGINapplications\n" +
          block("cad", "/opt/cad/*", "multiple=yes\nexclude=/opt/cad/helper\n") +
          block("view", "/opt/view/*") + "END\nBEGINpriorities\nview, *, " + privileged +
          ", *, total\nEND\n");
    process(20, "/opt/cad/a");
    process(21, "/opt/cad/b");
    process(22, "/opt/cad/helper");
    process(23, "/opt/cad/c", "alice");
    process(30, "/opt/view/v");
    process(31, "/opt/view/v", privileged);
    process(32, "/opt/view/w");
    EXPECT_EQ(analyzer.run(60),
              6); // helper excluded; the privileged viewer counted though not monitored
    const auto& items = analyzer.items();
    ASSERT_EQ(items.size(), 3u);
    const MonitoredItem& cad = items.begin()->second;
    EXPECT_EQ(items.begin()->first, "cad 20 21 23 /opt/cad/* /opt/cad/* /opt/cad/* ");
    EXPECT_EQ(cad.processes.size(), 3u);
    EXPECT_EQ(cad.sameUserCount, 2);
    EXPECT_EQ(registered, (std::vector<int>{20, 21, 23, 30, 32}));
    EXPECT_TRUE(recording.messenger->contains("      EXCLUDED"));
    EXPECT_TRUE(recording.messenger->contains("GOT TOTAL PRIORITY"));
}

TEST_F(AnalysisRunTest, ProcessStatesAndOutcomes) {
    start("BEGINapplications\n" + block("irqshort", "/a/short", "irq=600\n") +
          block("irqlong", "/a/long", "irq=800\n") + block("used", "/a/used") +
          block("idle", "/a/idle") + block("fresh", "/a/fresh") + block("gone", "/a/gone") +
          block("blind", "/a/blind") +
          "handle=quiet\nexe=/a/quiet\ntimeout=60\nmethod=none\nmethod=none\n-\nEND\n");
    const int now = DateTime().seconds();
    for (const auto& [pid, exe] : std::vector<std::pair<int, std::string>>{{1, "/a/short"},
                                                                           {2, "/a/long"},
                                                                           {3, "/a/used"},
                                                                           {4, "/a/idle"},
                                                                           {5, "/a/fresh"},
                                                                           {6, "/a/gone"},
                                                                           {7, "/a/quiet"},
                                                                           {8, "/a/blind"}})
        process(pid, exe);
    auto& table = analyzer.status().table();
    table[1] = {STATE_IRQ, now - 1000};
    table[2] = {STATE_IRQ, now - 1000};
    table[3] = {STATE_DISABLED, 5};
    table[4] = {STATE_DISABLED, 5};
    table[6] = {STATE_ACTIVE, 5};
    samples[3].keyboard = 0.5;
    samples[4].cpu = 3; // CPU alone is no use
    samples[5].status = SAMPLE_ADDED;
    samples[6].status = SAMPLE_TERM;
    // Input that cannot be observed is missing, never no input.
    samples[8].status = SAMPLE_ERR;
    table[8] = {STATE_ACTIVE, 5};

    EXPECT_EQ(analyzer.run(60), 8);
    EXPECT_EQ(table.at(1).state, STATE_ACTIVE); // window of 900 s has passed
    EXPECT_TRUE(recording.messenger->contains("   irqshort (1) has been on IRQ for longer than it "
                                              "is supposed to. Assuming disabler has failed."));
    EXPECT_EQ(table.at(2).state, STATE_IRQ); // window of 1100 s has not
    EXPECT_EQ(table.at(3).state, STATE_ACTIVE);
    EXPECT_EQ(table.at(4).state, STATE_DISABLED);
    EXPECT_EQ(table.count(6), 0u);
    EXPECT_EQ(analyzer.items().at("fresh 5 /a/fresh ").sampleCount, 0);

    const std::string log = freezeLog();
    EXPECT_NE(log.find("irqlong:irqlong:\\\\ws\\bob:2:/a/long:none::::::::::::2:irq: \r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("used:used:\\\\ws\\bob:3:/a/used:none::::::::::::3:susp: \r\n"),
              std::string::npos);
    EXPECT_NE(log.find("idle:idle:\\\\ws\\bob:4:/a/idle:none::::::::::::3:susp: \r\n"),
              std::string::npos);
    EXPECT_NE(log.find("quiet:quiet:\\\\ws\\bob:7:/a/quiet:none::::::::::::0:inactive: \r\n"),
              std::string::npos);
    EXPECT_NE(log.find(":type=inactive:method=\r\n# Inactive\r\n"), std::string::npos);
    // Without rules the evaluated items are not triggered.
    EXPECT_NE(log.find("fresh:fresh:\\\\ws\\bob:5:/a/fresh:none::::0::::::::0:ignore: \r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(":/a/gone:none::::0::::::::0:ignore: \r\n"), std::string::npos);
    EXPECT_NE(log.find("blind:blind:\\\\ws\\bob:8:/a/blind:none::::::::::::4:missing: \r\n"),
              std::string::npos)
        << log;
    EXPECT_GE(table.at(8).since, now); // missing data is no idle time: the clock restarts
    EXPECT_EQ(table.count(6), 0u);     // an ended process is not entered again
}

TEST_F(AnalysisRunTest, SamePidsAreEvaluatedOnceAndMissingDataSkipsTheItem) {
    start("BEGINapplications\n" + block("cad", "/opt/cad/*", "multiple=yes\n") + "END\n");
    process(40, "/opt/cad/a");
    samples.erase(40);
    EXPECT_EQ(analyzer.run(60), 1);
    EXPECT_TRUE(recording.messenger->hasMessage(32));
    EXPECT_TRUE(recording.messenger->contains("No running/valid processes found."));
    EXPECT_EQ(analyzer.run(60), 1);
    EXPECT_TRUE(recording.messenger->contains("RUN HAS BEEN INITIALIZED"));
}

TEST_F(AnalysisRunTest, NothingMatchingStillFinishesTheFreezeLog) {
    start("BEGINapplications\n" + block("cad", "/opt/cad/*") + "END\n");
    std::ofstream(folder / "freeze_test-20070308T9.temp") << "old hour";
    process(50, "/usr/bin/bash");
    EXPECT_EQ(analyzer.run(60), 0);
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "freeze_test-20070308T9.data"));
    EXPECT_TRUE(registered.empty());
}

} // namespace
