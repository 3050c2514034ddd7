/*
 * Tests the parsers that turn lmstat and LUM report text into usage shares per feature and into
 * license holders. It also tests LicenseUsage, which runs the poll command, caches the answer and
 * builds return and check commands. The parsers fill a LicenseUseCache keyed by usageId and a
 * LicenseHolders map keyed by the holder key functions. LicenseUsage is given a command runner,
 * here a lambda that records each call and returns the fixture text and a chosen exit code. The
 * last test runs both parsers over every shared report found on disk.
 */
#include "Torvane/LicenseUsage.h"
#include "Logger/LogSettings.h"

#include "support/RecordingLogger.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace Quorix;

namespace {

// A missing fixture reads as an empty string, because the failed stream yields no characters.
std::string fixture(const std::string& name) {
    std::ifstream file(std::string(TEST_FIXTURES) + "/lmstat/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

const std::string source = "/opt/flexlm/licenses/cad.lic";

TEST(FlexReport, SharesAndHolders) {
    LicenseHolders holders;
    LicenseUseCache cache;
    parseFlexOutput(fixture("cad-site.txt"), source, "ws12", holders, cache);
    // Cache ids join feature and version with a backslash. A feature without a version, such as
    // SERIAL, ends in the backslash.
    EXPECT_EQ(cache.at(usageId(LM_FLEX, "ws12", "CAD_BASE\\10.5", source)), 75);
    EXPECT_EQ(cache.at(usageId(LM_FLEX, "ws12", "SOLVER\\2", source)),
              66); // one holder of 2 licences
    EXPECT_EQ(cache.at(usageId(LM_FLEX, "ws12", "VIEWER\\1", source)),
              33); // no in-use total: the holders count
    EXPECT_EQ(cache.at(usageId(LM_FLEX, "ws12", "SERIAL\\", source)), 100);
    EXPECT_EQ(cache.at(usageId(LM_FLEX, "ws12", "BROKEN\\", source)), 100);

    const LicenseHolder& alice =
        holders.at(flexHolderKey("ws12", "CAD_BASE\\10.5", "alice", source));
    // The key uses ws12, while hostAsPrinted keeps the report's WS12.SITE, which the return
    // command uses.
    EXPECT_EQ(alice.hostAsPrinted, "WS12.SITE");
    EXPECT_EQ(alice.display, "ws12:0.0");
    const LicenseHolder& john =
        holders.at(flexHolderKey("host1", "CAD_BASE\\10.5", "john smith", source));
    EXPECT_EQ(john.display, "host1:0.0");
    EXPECT_EQ(holders.count(flexHolderKey("ws14", "CAD_BASE\\10.5", "bob", source)),
              1u); // linger is fine
}

TEST(LumReport, ProductsAndUsers) {
    LicenseHolders holders;
    LicenseUseCache cache;
    parseLumOutput(fixture("lum-report.txt"), "ws12", holders, cache);
    // LUM usage ids carry an empty source.
    EXPECT_EQ(cache.at(usageId(LM_LUM, "ws12", "CATIA.V5\\3.2", "")), 40);
    EXPECT_EQ(cache.at(usageId(LM_LUM, "ws12", "CATIA.KIN\\1", "")), 100);
    EXPECT_EQ(cache.count(usageId(LM_LUM, "ws12", "CATIA.OLD\\2", "")), 0u); // no user information
    EXPECT_EQ(holders.at(lumHolderKey("ws12", "CATIA.V5\\3.2", "JDoe")).display, "design team");
    EXPECT_EQ(holders.at(lumHolderKey("ws14", "CATIA.V5\\3.2", "asmith")).display,
              "design team"); // kept from before
}

// A count that does not fit an int makes its line unreadable; sums saturate; no share wraps.
TEST(FlexReport, CountsBeyondIntAreUnreadable) {
    const std::string alice = "alice ws12 :0 (v1) (lic1/27000 101), start Mon 3/8 9:00";
    const std::string bob = "bob ws14 :0 (v1) (lic1/27000 102), start Mon 3/8 9:00";
    // INUSE's in-use total and ISSUED's issued total do not fit an int. Under HOLDER, alice claims
    // 4294967297 licences, which would read as 1 if cut to 32 bits. Under SUM, two holders each
    // claim INT_MAX.
    const std::string report =
        "Users of INUSE:  (Total of 4 licenses issued;  Total of 99999999999 licenses in use)\n" +
        alice +
        "\n"
        "Users of ISSUED:  (Total of 3000000000 licenses issued;  Total of 3 licenses in use)\n"
        "Users of HOLDER:  (Total of 2 licenses issued)\n" +
        alice + ", 4294967297 licenses\n" + bob +
        "\n"
        "Users of SUM:  (Total of 1 license issued)\n" +
        alice + ", 2147483647 licenses\n" + bob + ", 2147483647 licenses\n";
    LicenseHolders holders;
    LicenseUseCache cache;
    parseFlexOutput(report, source, "ws12", holders, cache);
    const auto shareOf = [&](const char* feature) {
        return cache.at(usageId(LM_FLEX, "ws12", std::string(feature) + "\\", source));
    };
    // One readable holder line over 4 issued gives 1*100/4 = 25.
    EXPECT_EQ(shareOf("INUSE"), 25); // the holder lines count instead
    EXPECT_EQ(shareOf("ISSUED"), 100);
    // Alice's line is dropped, so only bob's single licence counts: 1*100/2 = 50.
    EXPECT_EQ(shareOf("HOLDER"), 50);
    EXPECT_EQ(holders.count(flexHolderKey("ws12", "HOLDER\\", "alice", source)), 0u);
    EXPECT_EQ(holders.count(flexHolderKey("ws14", "HOLDER\\", "bob", source)), 1u);
    // INT_MAX plus INT_MAX saturates instead of wrapping negative, and the share stays at INT_MAX.
    EXPECT_EQ(shareOf("SUM"), INT_MAX);
}

TEST(LumReport, CountsBeyondIntAreUnreadable) {
    // Builds one LUM product block with version 1. The counts string supplies the two count
    // columns; below, ISSUED gets an oversized first count and INUSE an oversized second one.
    const auto product = [](const std::string& name, const std::string& counts) {
        return "Product Name: " + name +
               "\nProduct Version: 1\n"
               "--------    ------      ----------------  ----------\n" +
               counts + "    Concurrent\n---- User Information -----\n=============\n";
    };
    LicenseHolders holders;
    LicenseUseCache cache;
    parseLumOutput(product("ISSUED", "10000000000    4") + product("INUSE", "10    99999999999") +
                       product("NEGATIVE", "10    -5"),
                   "ws12", holders, cache);
    // Each unreadable count gives 100, and a negative count gives 0 rather than a negative share.
    EXPECT_EQ(cache.at(usageId(LM_LUM, "ws12", "ISSUED\\1", "")), 100);
    EXPECT_EQ(cache.at(usageId(LM_LUM, "ws12", "INUSE\\1", "")), 100);
    EXPECT_EQ(cache.at(usageId(LM_LUM, "ws12", "NEGATIVE\\1", "")), 0);
}

class LicenseUsageTest : public testing::Test {
protected:
    void SetUp() override {
        setDebugLevel(5);
        // For each manager the set holds poll program, poll arguments, return program and return
        // arguments. The flex return program contains a space.
        commands["flex"] = {"/opt/flexlm/bin/lmutil", "lmstat -a -c $license $license",
                            "/opt/flex lm/bin/lmutil",
                            "lmremove -c $license $feature $user $host $display"};
        commands["lum"] = {"/opt/lum/bin/i4blt", "-s -lc", "/opt/lum/bin/i4blt", "-r -x"};
        application.handle = "cad";
        application.licenseManager = LM_FLEX;
        application.features = {"CAD_BASE\\10.5", "SOLVER\\2"};
        application.licenseSources = {source};
    }

    QuorixTest::RecordingLogger recording;
    LicenseManagerCommandSets commands;
    Application application;
    std::vector<std::string> runs;
    std::string report = fixture("cad-site.txt");
    int result = 0;
    // Built last so that the logger, the command sets and the fields its runner writes exist
    // first. The runner records program, arguments and time limit, hands back report and returns
    // result.
    LicenseUsage usage{CountedHandle<LoggerUnit>::make(recording.logger, 25), "ws12", commands,
                       [this](const std::string& program, const std::string& arguments, int limit,
                              std::string& output) {
                           runs.push_back(program + " " + arguments + " " + std::to_string(limit));
                           output = report;
                           return result;
                       }};
};

TEST_F(LicenseUsageTest, OnePollAnswersEveryFeatureOfTheSource) {
    // The first call runs the poll once and answers every feature of the report. The SOLVER call
    // and the repeat are served from the cache without another run.
    EXPECT_EQ(usage.getLicenseUsage(LM_FLEX, "CAD_BASE\\10.5", application), 75);
    EXPECT_EQ(usage.getLicenseUsage(LM_FLEX, "SOLVER\\2", application), 66);
    EXPECT_EQ(usage.getLicenseUsage(LM_FLEX, "CAD_BASE\\10.5", application), 75);
    // Only the first $license is replaced, by the quoted source, and the flex poll gets a limit of
    // 300.
    EXPECT_EQ(runs, std::vector<std::string>{"/opt/flexlm/bin/lmutil lmstat -a -c \"" + source +
                                             "\" $license 300"});
    EXPECT_TRUE(recording.messenger->contains("Found cached license usage data..."));
    // A call with no license manager gives -1.
    EXPECT_EQ(usage.getLicenseUsage(LM_NONE, "CAD_BASE\\10.5", application), -1);
}

TEST_F(LicenseUsageTest, ReturnStatementAndCheckText) {
    // Host and display come from alice's CAD_BASE line in the report the runner returns. The
    // program is quoted for its space, and the feature is given without its version.
    EXPECT_EQ(usage.getFlexReturnStatement("CAD_BASE\\10.5", "alice", application),
              "\"/opt/flex lm/bin/lmutil\" lmremove -c \"" + source +
                  "\" CAD_BASE alice WS12.SITE ws12:0.0");
    EXPECT_EQ(usage.getFlexCheckSpec("CAD_BASE\\10.5", application),
              "flex\t/opt/flexlm/bin/lmutil\t" + source + "\tCAD_BASE\\10.5");
    // Alice holds no SOLVER licence in the report, so the statement is empty and message 41 is
    // logged.
    EXPECT_EQ(usage.getFlexReturnStatement("SOLVER\\2", "alice", application),
              ""); // holds none here
    EXPECT_TRUE(recording.messenger->hasMessage(41));
    // The LUM return arguments have no placeholders and go out unchanged.
    EXPECT_EQ(usage.getLumReturnStatement("X\\1", "alice", application),
              "/opt/lum/bin/i4blt -r -x");
    EXPECT_EQ(usage.getLumCheckSpec("X\\1", application), "lum\t/opt/lum/bin/i4blt\tX\\1");
}

TEST_F(LicenseUsageTest, FailuresPollAgain) {
    // A failing exit gives -1 and caches nothing, so the next call polls again.
    result = 2;
    EXPECT_EQ(usage.getLicenseUsage(LM_FLEX, "CAD_BASE\\10.5", application), -1);
    EXPECT_TRUE(recording.messenger->hasMessage(43));
    result = 5; // stopped after its time: what it printed counts
    EXPECT_EQ(usage.getLicenseUsage(LM_FLEX, "CAD_BASE\\10.5", application), 75);
    // Both calls ran the command, confirming the failed poll was not cached.
    EXPECT_EQ(runs.size(), 2u);
    // With no lum command set, the LUM holder query returns false.
    commands.erase("lum");
    LicenseHolder holder;
    EXPECT_FALSE(usage.getLumLicenseData("X\\1", "", holder));
    EXPECT_TRUE(recording.messenger->hasMessage(40));
}

TEST_F(LicenseUsageTest, LumUsageIsFoundOnlyForAnEmptySource) {
    report = fixture("lum-report.txt");
    application.licenseManager = LM_LUM;
    application.licenseSources = {""};
    // A LUM report is polled with a limit of 10 and read under the empty source.
    EXPECT_EQ(usage.getLicenseUsage(LM_LUM, "CATIA.V5\\3.2", application), 40);
    EXPECT_EQ(runs.back(), "/opt/lum/bin/i4blt -s -lc 10");
}

// Every real report parses; each "Users of" line with both totals gives in use × 100 ÷ issued.
TEST(RealReports, SharesFollowTheTotals) {
    const std::filesystem::path folder = SHARED_FIXTURES;
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "no shared fixtures at " << folder;
    // Only lines that give both totals are checked. The feature name is captured up to the colon.
    const std::regex totals("Users of ([^:]+):\\s+\\(Total of (\\d+) licenses? issued;\\s+Total of "
                            "(\\d+) licenses? in use\\)");
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        LicenseHolders holders;
        LicenseUseCache cache;
        // Every file goes through both parsers, whichever kind of report it is.
        parseFlexOutput(text, "src", "host", holders, cache);
        parseLumOutput(text, "host", holders, cache);
        for (std::sregex_iterator match(text.begin(), text.end(), totals), end; match != end;
             ++match) {
            const std::string feature = (*match)[1];
            const long issued = std::stol((*match)[2]), inUse = std::stol((*match)[3]);
            // Zero issued counts as full use. Otherwise the share is in use * 100 / issued with
            // integer division, so 3 of 4 gives 75.
            const int expected = issued == 0 ? 100 : static_cast<int>(inUse * 100 / issued);
            // The id is built with an empty version and source, then its last character is
            // dropped. Any cache entry that starts with the rest and holds the expected share is
            // accepted.
            const std::string prefix = usageId(LM_FLEX, "host", feature + "\\", "");
            bool found = false;
            for (const auto& [id, value] : cache)
                found = found ||
                        (id.starts_with(prefix.substr(0, prefix.size() - 1)) && value == expected);
            EXPECT_TRUE(found) << entry.path().filename() << ": " << feature;
            ++checked;
        }
    }
    // At least one totals line must have been checked across the folder.
    EXPECT_GT(checked, 0);
}

} // namespace
