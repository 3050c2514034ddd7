/*
 * Tests LicenseChecker, which decides from the check lines of each licence released earlier
 * whether one is free again. It runs the licence tools through ScriptedTools, which records each
 * command line and answers with canned results per tool. Problems become detail lines, an abort
 * code and an error flag in StepQueues, which the tests read back. flexArguments, which builds the
 * status query, is tested on its own at the end.
 */
#include "disabler/LicenseChecker.h"
#include "disabler/StepQueues.h"

#include "support/ScriptedTools.h"

#include <gtest/gtest.h>

using namespace Quorix;
using QuorixTest::ScriptedTools;
using QuorixTest::ToolReply;

namespace {

// 4 licences issued; inUse 4 means none free, inUse 3 means one free.
std::string flexReport(int inUse) {
    return "Users of CAD_BASE:  (Total of 4 licenses issued;  Total of " + std::to_string(inUse) +
           " licenses in use)\n\n"
           "  \"CAD_BASE\" v1.0, vendor: cadd, expiry: 31-dec-2030\n"
           "  floating license\n\n"
           "    alice ws12 ws12:0.0 (v1.0) (lic1/27000 101), start Mon 3/8 9:00\n\n";
}

// A report in the second tool's format. The row of counts after the dashes is what LumAvailability
// edits.
const char* const lumReport = "Vendor Name: Dassault\n"
                              "  Product Name: CATIA.V5\n"
                              "  Product Version: 3.20\n"
                              "  License Type: Concurrent Access\n"
                              "  --------    ------      ----------------  ----------  "
                              "---------------\n"
                              "  10          10          0                 0           x\n";

class LicenseCheckerTest : public testing::Test {
protected:
    void addReleased(std::vector<std::string> checkLines) {
        // The last field marks the licence as released; only released licences are checked.
        event.licenses.push_back({"CAD_BASE", std::move(checkLines), "lmremove x", true});
    }
    bool check() { return LicenseChecker(tools, log).haveLicense(event, queues); }
    std::vector<std::string> details() { return QuorixTest::takeDetails(queues); }

    DisableEvent event;
    StepQueues queues;
    DebugLog log;
    ScriptedTools tools;
};

TEST_F(LicenseCheckerTest, UnreleasedLicencesNeedNoTool) {
    // Not released, so a check line is present yet no tool runs and the answer is yes.
    event.licenses.push_back({"CAD_BASE", {"flex\tlmutil\t27000@lic1\tCAD_BASE"}, "x", false});
    EXPECT_TRUE(check());
    EXPECT_TRUE(tools.runs.empty());
}

TEST_F(LicenseCheckerTest, ReleasedLicenceWithoutCheckLinesIsMissing) {
    addReleased({});
    EXPECT_FALSE(check());
}

TEST_F(LicenseCheckerTest, FlexAvailabilityFollowsTheReport) {
    // The path contains a space and must come back quoted. 4 in use refuses, 3 in use allows, and
    // a success leaves no details.
    addReleased({"flex\t/opt/flex/lmutil\t/opt/lic dir/cad.lic\tCAD_BASE\\1.0"});
    tools.replies["/opt/flex/lmutil"] = {{RUN_FINISHED, 0, flexReport(4)}};
    EXPECT_FALSE(check());
    EXPECT_EQ(tools.runs, std::vector<std::string>{
                              "/opt/flex/lmutil lmstat -c \"/opt/lic dir/cad.lic\" -f CAD_BASE"});
    tools.replies["/opt/flex/lmutil"] = {{RUN_FINISHED, 0, flexReport(3)}};
    EXPECT_TRUE(check());
    EXPECT_TRUE(details().empty());
}

// Without a version the first version of the feature decides, by what is free of it.
TEST_F(LicenseCheckerTest, FlexFeatureWithoutVersionCountsFreeLicences) {
    // The feature has no version, and with 4 of 4 in use nothing is free.
    addReleased({"flex\tlmutil\t27000@lic1\tCAD_BASE"});
    tools.replies["lmutil"] = {{RUN_FINISHED, 0, flexReport(4)}};
    EXPECT_FALSE(check());
}

TEST_F(LicenseCheckerTest, LumAvailability) {
    addReleased({"lum\t/opt/lum/i4blt\tCATIA.V5\\3.20"});
    tools.replies["/opt/lum/i4blt"] = {{RUN_FINISHED, 0, lumReport}};
    EXPECT_FALSE(check());
    EXPECT_EQ(tools.runs, std::vector<std::string>{"/opt/lum/i4blt -s -lc"});
    std::string freed = lumReport;
    // Replaces the "10" at the start of the last "10          0" with "9 ", keeping the column
    // width, so one count in the row changes and the check then succeeds.
    freed.replace(freed.rfind("10          0"), 2, "9 ");
    tools.replies["/opt/lum/i4blt"] = {{RUN_FINISHED, 0, freed}};
    EXPECT_TRUE(check());
}

struct BadLineCase {
    const char* line;
    const char* detail;
    int abortCode;
};

class BadCheckLineTest : public LicenseCheckerTest,
                         public testing::WithParamInterface<BadLineCase> {};

// A bad line is reported and the next line of the same licence still decides.
TEST_P(BadCheckLineTest, IsReportedAndTheNextLineTried) {
    const BadLineCase& c = GetParam();
    // The bad line comes first and a good line with 3 in use follows, so the check still passes.
    // The tool named lmutil exits 127, which matters only for the last case, whose line is valid.
    addReleased({c.line, "flex\tgood-lmutil\t27000@lic1\tCAD_BASE\\1.0"});
    tools.replies["good-lmutil"] = {{RUN_FINISHED, 0, flexReport(3)}};
    tools.replies["lmutil"] = {{RUN_FINISHED, 127, "exec: cannot start lmutil\n"}};
    EXPECT_TRUE(check());
    const std::vector<std::string> lines = details();
    ASSERT_FALSE(lines.empty());
    // The newest detail is the case's prefix followed by the whole bad line.
    EXPECT_EQ(lines.back(), c.detail + std::string(c.line));
    EXPECT_EQ(queues.takeAbortCode(), c.abortCode);
    EXPECT_TRUE(queues.takeErrorFlag());
}

// A missing or extra field, a lum line with too few fields, an empty type or an empty tool are
// invalid lines. An unknown type has no interface. A valid line whose tool fails leaves the usage
// unreadable.
INSTANTIATE_TEST_SUITE_P(
    Lines, BadCheckLineTest,
    testing::Values(
        BadLineCase{"flex\tlmutil\t27000@lic1",
                    "Invalid license check line: ", ABORT_CHECK_LINE_INVALID},
        BadLineCase{"flex\tlmutil\t27000@lic1\tCAD_BASE\textra",
                    "Invalid license check line: ", ABORT_CHECK_LINE_INVALID},
        BadLineCase{"lum\tlmutil", "Invalid license check line: ", ABORT_CHECK_LINE_INVALID},
        BadLineCase{"\tlmutil\t27000@lic1\tCAD_BASE",
                    "Invalid license check line: ", ABORT_CHECK_LINE_INVALID},
        BadLineCase{"flex\t\t27000@lic1\tCAD_BASE",
                    "Invalid license check line: ", ABORT_CHECK_LINE_INVALID},
        BadLineCase{"rlm\tlmutil\t27000@lic1\tCAD_BASE",
                    "Failed to create license interface for: ", ABORT_NO_LICENSE_INTERFACE},
        BadLineCase{"flex\tlmutil\t27000@lic1\tCAD_BASE",
                    "Failed to access license usage for: ", ABORT_USAGE_UNREADABLE}));

TEST_F(LicenseCheckerTest, ToolFailuresNameTheCommand) {
    // Each non-success run result maps to its own detail prefix, which is followed by the command.
    const std::pair<ToolReply, std::string> cases[] = {
        {{RUN_FINISHED, 127, ""}, "Failed to execute \""},
        {{RUN_CANNOT_START, 0, ""}, "Failed to execute \""},
        {{RUN_NO_PIPE, 0, ""}, "Failed to pipe output from \""},
        {{RUN_CANNOT_STOP, 0, ""}, "Timeout termination failure for \""},
        {{RUN_STOPPED, 0, ""}, "Timeout failure for \""},
        {{RUN_NO_OUTPUT_FILE, 0, ""}, "Unknown error executing \""},
    };
    // The '*' in the feature makes the query ask for everything with -a.
    addReleased({"flex\tlmutil\t27000@lic1\tCAD_*"});
    for (const auto& [reply, text] : cases) {
        tools.replies["lmutil"] = {reply};
        EXPECT_FALSE(check());
        EXPECT_EQ(details().front(), text + "lmutil\" lmstat -c \"27000@lic1\" -a");
    }
}

TEST(LicenseCheckerArguments, FeatureOrEverything) {
    // The version after the last backslash is cut off, so "CAD\BASE\1.0" queries "CAD\BASE". A
    // wildcard or an empty feature falls back to -a.
    EXPECT_EQ(LicenseChecker::flexArguments("C:\\flexlm\\license.dat", "CAD_BASE"),
              "lmstat -c \"C:\\flexlm\\license.dat\" -f CAD_BASE");
    EXPECT_EQ(LicenseChecker::flexArguments("27000@lic1", "CAD\\BASE\\1.0"),
              "lmstat -c \"27000@lic1\" -f CAD\\BASE");
    EXPECT_EQ(LicenseChecker::flexArguments("27000@lic1", "CAD_?ASE"),
              "lmstat -c \"27000@lic1\" -a");
    EXPECT_EQ(LicenseChecker::flexArguments("27000@lic1", ""), "lmstat -c \"27000@lic1\" -a");
}

} // namespace
