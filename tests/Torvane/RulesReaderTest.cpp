/*
 * Tests a reader that parses a sectioned rules file into a RulesSet. The file has BEGIN<name> …
 * END sections for global, applications, priorities and rules. The tests check what the reader
 * stores, what it drops, which message codes it logs, and which faults make the whole read FAILED.
 * Every read goes through the fixture's read(), which writes the text to a new file with its own
 * later write time, because the reader answers UNCHANGED for a file it has already seen.
 * Parametrised cases cover single application blocks. Further tests cover priorities, rule
 * triggers and three text-normalising helpers.
 */
#include "Torvane/RulesReader.h"
#include "Logger/LogSettings.h"

#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace Quorix;

namespace {

// A minimal block that the reader stores. Cases append their own keys and usually the "-" that
// closes the block.
const std::string cadBlock = "handle=cad\nexe=/opt/cad/bin/cad\ntimeout=3600\nmethod=suspend\n";

class RulesReaderTest : public testing::Test {
protected:
    void SetUp() override {
        // The debug level is process-wide state, set again before each test rather than held by
        // the fixture.
        setDebugLevel(5);
        // The trigger-name table must be filled before any read, since the rules tests expect
        // names such as hour and count to come back as trigger kinds.
        rules.triggerNames = buildTriggerNames();
    }

    // Each read gets a fresh file, so that the reader never takes it for unchanged.
    RulesReader::Result read(const std::string& text) {
        // The last read of the process is remembered by its write time: give each a new one.
        static int files = 0;
        // The counter is static, so it keeps counting across tests: names and write times keep
        // growing for the whole run, even though each test has its own folder.
        const std::string path = folder / ("r" + std::to_string(++files) + ".rules");
        lastPath = path;
        std::ofstream(path) << text;
        // Each file gets a distinct future time, e.g. the third read of the run gets now + 21 s,
        // so no two reads share a write time.
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                                   std::chrono::seconds(files * 7));
        // Clearing here means logged() only sees the messages of this read.
        recording.messenger->clear();
        // The same RulesSet is passed to every reader, so stores from earlier reads in a test
        // remain in rules.
        return RulesReader(path, identity, unit, rules).read();
    }

    // Looks a message up by code; when params is given, it receives that message's parameter
    // string.
    bool logged(int code, std::string* params = nullptr) {
        return recording.messenger->hasMessage(code, params);
    }

    QuorixTest::TempDir folder;
    QuorixTest::RecordingLogger recording;
    LoggerUnit unit{recording.logger, 25};
    // Host, operating system, architecture and user that the os=, arch=, host= and user= keys of a
    // block are matched against.
    Identity identity{"ws12", "linux 6.1", "amd64", "bob"};
    RulesSet rules;
    std::string lastPath;
};

TEST_F(RulesReaderTest, CompleteBlockIsStored) {
    ASSERT_EQ(read("BEGINapplications\n" + cadBlock +
                   "std-level=9\nterm-excl=YES\nkeyboard=0 40\n-\nEND\n"),
              RulesReader::READ);
    ASSERT_EQ(rules.applications.count("cad"), 1u);
    const Application& cad = rules.applications.at("cad");
    EXPECT_EQ(cad.timeoutSeconds, 3600);
    EXPECT_EQ(cad.method, METHOD_SUSPEND);
    EXPECT_EQ(cad.stdLevel, 1);
    EXPECT_FALSE(cad.termExcl);
    // With no license key, the sources list holds one empty entry rather than none.
    EXPECT_EQ(cad.licenseSources, std::vector<std::string>{""});
    // The weight 40 comes from the second number of the keyboard value, and that one key counts as
    // one criterion.
    EXPECT_EQ(cad.activityCriteria[ACTIVITY_KEYBOARD].weight, 40);
    EXPECT_EQ(cad.activityCriterionCount, 1);
    EXPECT_TRUE(logged(49)); // no rule names it
    EXPECT_TRUE(logged(70)); // no global section
    EXPECT_FALSE(rules.global.disableThreshold);
}

struct BlockCase {
    const char* name;
    std::string block;
    bool stored;
    int message; // 0: none expected
    // Expected parameter string; its first "FILE" is replaced with the path of the file just read.
    std::string params;
};

// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class BlockTest : public RulesReaderTest, public testing::WithParamInterface<BlockCase> {};

TEST_P(BlockTest, StoredOrRejected) {
    // The read itself succeeds in every case. A rejected block shows only as a missing "cad" entry
    // and, where given, a logged code.
    ASSERT_EQ(read("BEGINapplications\n" + GetParam().block + "END\n"), RulesReader::READ);
    EXPECT_EQ(rules.applications.count("cad"), GetParam().stored ? 1u : 0u);
    if (GetParam().message) {
        std::string params;
        EXPECT_TRUE(logged(GetParam().message, &params));
        std::string expected = GetParam().params;
        // Only the first occurrence is replaced, which is enough since each expected string holds
        // at most one.
        if (const auto file = expected.find("FILE"); file != std::string::npos)
            expected.replace(file, 4, lastPath);
        EXPECT_EQ(params, expected);
    }
}

// A missing timeout, a duration that does not parse and P144115188075855872D (2^57 days, whose
// seconds overflow 64 bits) each drop the block. P1H30M is accepted. lm=flex without a feature is
// rejected when the block closes with "-", but stored when the block runs into END. An unknown key
// or a missing license file only logs. host=ws1? matches ws12 because ? stands for one character.
// user=!alice alone selects nobody, while !alice,* selects everyone else, and !bob,* excludes the
// current user bob.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockTest,
    testing::Values(BlockCase{"WithoutTimeout", "handle=cad\nexe=/x\nmethod=susp\n-\n", false, 12,
                              "n5\x1As"
                              "FILE\x1An4\x1A"},
                    BlockCase{"TwoHandlesMakeFive",
                              "handle=cad\nhandle=cad\nexe=/x\nmethod=Suspend\n-\n", true, 0, ""},
                    BlockCase{"BadDurationDoesNotCount",
                              "handle=cad\nexe=/x\ntimeout=an hour\nmethod=log\n-\n", false, 71,
                              "n4\x1As"
                              "FILE\x1Asan hour\x1A"},
                    BlockCase{"DurationTooLongForASpan",
                              "handle=cad\nexe=/x\ntimeout=P144115188075855872D\nmethod=log\n-\n",
                              false, 71,
                              "n4\x1As"
                              "FILE\x1AsP144115188075855872D\x1A"},
                    BlockCase{"DurationInPForm",
                              "handle=cad\nexe=/x\ntimeout=P1H30M\nmethod=log\n-\n", true, 0, ""},
                    BlockCase{"FlexWithoutFeatureAtSeparator",
                              cadBlock + "lm=flex\nlmserver=1700@lic1\n-\n", false, 62,
                              "n8\x1As"
                              "FILE\x1As"
                              "cad\x1A"},
                    BlockCase{"FlexWithoutFeatureAtEnd", cadBlock + "lm=flex\nlmserver=1700@lic1\n",
                              true, 0, ""},
                    BlockCase{"LicencesAgree",
                              cadBlock + "lm=flex\nfeature=CAD\\1.0\nlmserver=1700@lic1\n-\n", true,
                              0, ""},
                    BlockCase{"UnknownKey", cadBlock + "colour=red\n-\n", true, 16,
                              "n6\x1As"
                              "FILE\x1As"
                              "colour\x1A"},
                    BlockCase{"MissingLicenceFile", cadBlock + "license=/nonexistent/x.lic\n-\n",
                              true, 57, "s/nonexistent/x.lic\x1A"},
                    BlockCase{"OtherOperatingSystem", cadBlock + "os=windows*\n-\n", false, 0, ""},
                    BlockCase{"NegatedArchitecture", cadBlock + "arch=!amd64\n-\n", false, 0, ""},
                    BlockCase{"OnlyNegatedUsers", cadBlock + "user=!alice\n-\n", false, 0, ""},
                    BlockCase{"NegatedUserThenAll", cadBlock + "user=!alice,*\n-\n", true, 0, ""},
                    BlockCase{"ThisUserExcluded", cadBlock + "user=!bob,*\n-\n", false, 0, ""},
                    BlockCase{"HostListed", cadBlock + "host=ws1?,ws2?\n-\n", true, 0, ""}),
    [](const auto& info) { return info.param.name; });

// The first block, with no timeout or method, is dropped. Its feature and executable must not leak
// into "cad", so the per-block state is reset at "-".
TEST_F(RulesReaderTest, RejectedBlockLeavesNothingForTheNext) {
    ASSERT_EQ(read("BEGINapplications\nhandle=broken\nexe=/x\nfeature=F\n-\nhandle=cad\nexe=/"
                   "y\ntimeout=60\nmethod=log\n-\nEND\n"),
              RulesReader::READ);
    ASSERT_EQ(rules.applications.count("cad"), 1u);
    EXPECT_TRUE(rules.applications.at("cad").features.empty());
    EXPECT_EQ(rules.applications.at("cad").executables, std::vector<std::string>{"/y"});
}

// Unlike a missing timeout, which only drops one block, an unknown method, an unknown license
// manager or a section left without END makes the whole read FAILED.
TEST_F(RulesReaderTest, FaultsThatEndTheRead) {
    EXPECT_EQ(read("BEGINapplications\nhandle=cad\nmethod=sleep\n-\nEND\n"), RulesReader::FAILED);
    EXPECT_TRUE(logged(14));
    EXPECT_EQ(read("BEGINapplications\nhandle=cad\nlm=rlm\n-\nEND\n"), RulesReader::FAILED);
    EXPECT_TRUE(logged(15));
    EXPECT_EQ(read("BEGINglobal\ndisable-threshold: 5\n"), RulesReader::FAILED);
    EXPECT_TRUE(logged(17));
    // A missing file also fails, with no message code checked.
    EXPECT_EQ(RulesReader(folder / "missing.rules", identity, unit, rules).read(),
              RulesReader::FAILED);
}

TEST_F(RulesReaderTest, SectionsAndGlobalThreshold) {
    // The "=" form gives no threshold, so it stays 0; the colon form below is read up to its
    // number, giving 80.5 despite the trailing " points".
    ASSERT_EQ(read("stray line\nBEGINglobal\ndisable-threshold=80\nEND\n"), RulesReader::READ);
    EXPECT_EQ(rules.global.disableThreshold, 0);
    EXPECT_TRUE(logged(11));
    ASSERT_EQ(
        read("BEGINglobal\ndisable-threshold: 80.5 points\nEND\nBEGIN Rules\n1, x, hour>1\nEND\n"),
        RulesReader::READ);
    EXPECT_EQ(rules.global.disableThreshold, 80.5);
    // "BEGIN Rules" is not taken as the known rules section; its lines are skipped up to END.
    EXPECT_TRUE(recording.messenger->contains("Unknown begin line \"Rules\" in \"" + lastPath +
                                              "\". Skipping to next END line."));
    // Had "1, x, hour>1" been parsed as a rule, code 18 would have been logged.
    EXPECT_FALSE(logged(18)); // the unknown section's lines were skipped
}

// "gone" is limited to host=elsewhere, so it is not stored. The first "cad" priority line is kept
// with its group lower-cased and HIGH read case-insensitively. The lines for the unknown handle
// "none", the unknown priority "urgent" and the ignored handle "gone" add nothing. Of the two
// rules numbered 5 the first is kept; the rules for none and gone are dropped, leaving 5, 6 and 9.
TEST_F(RulesReaderTest, PrioritiesAndRules) {
    ASSERT_EQ(read("BEGINapplications\n" + cadBlock +
                   "-\nhandle=gone\nexe=/g\ntimeout=1\nmethod=log\nhost=elsewhere\n-\nEND\n"
                   "BEGINpriorities\ncad, *, *, Designers, HIGH\nnone, *, *, *, low\ncad, *, *, *, "
                   "urgent\ngone, *, *, *, low\nEND\n"
                   "BEGINrules\n"
                   "5, cad, hour>=8 + wday<=5\n"
                   "6, cad, hour=[8-17] + mday=[1,15,,3] + minute=[-5] + second=[]\n"
                   "5, cad, hour>1\n"
                   "7, none, hour>1\n"
                   "8, gone, hour>1\n"
                   "9, cad, Hour>=8 + hour==8 + hour>= + hour>=-1 + year + hour=[1-x] + hour=[1,a] "
                   "+ license-use>0 + count>2\n"
                   "END\n"),
              RulesReader::READ);
    const Application& cad = rules.applications.at("cad");
    ASSERT_EQ(cad.priorities.size(), 1u);
    EXPECT_EQ(cad.priorities[0].group, "designers");
    EXPECT_EQ(cad.priorities[0].priority, PRIORITY_HIGH);
    EXPECT_TRUE(logged(19));
    EXPECT_TRUE(rules.ignoredHandles.count("gone"));

    ASSERT_EQ(rules.rules.size(), 3u);
    const Rule& five = rules.rules.at(5);
    ASSERT_EQ(five.triggers.size(), 2u);
    EXPECT_EQ(five.triggers[0].kind, TRIGGER_HOUR);
    EXPECT_EQ(five.triggers[0].op, OP_GREATER_EQUAL);
    EXPECT_EQ(five.triggers[1].op, OP_LESS_EQUAL);
    EXPECT_EQ(five.triggers[1].values, std::vector<double>{5});
    const Rule& six = rules.rules.at(6);
    EXPECT_TRUE(six.triggers[0].isRange);
    EXPECT_EQ(six.triggers[0].values, (std::vector<double>{8, 17}));
    // An empty list item reads as 0, so [1,15,,3] gives {1, 15, 0, 3}; likewise [-5] is the range
    // 0 to 5, listed as minute=[0-5].
    EXPECT_EQ(six.triggers[1].values, (std::vector<double>{1, 15, 0, 3}));
    EXPECT_EQ(six.triggers[2].values, (std::vector<double>{0, 5}));
    EXPECT_TRUE(six.triggers[3].values.empty());
    EXPECT_TRUE(recording.messenger->contains(
        "      Rule 6: hour=[8-17], mday=[1,15,0,3], minute=[0-5], second=[]"));
    // Rule numbers per handle, in ascending order.
    EXPECT_EQ(rules.rulesByHandle.at("cad"), (std::vector<int>{5, 6, 9}));

    const Rule& nine = rules.rules.at(9);
    // Every other trigger of rule 9 is refused: a capitalised name, "==", a missing or negative
    // value, a bare name, a bad range, a bad list and license-use. Each logs its own code in the
    // loop below.
    ASSERT_EQ(nine.triggers.size(), 1u); // only count>2 survives
    EXPECT_EQ(nine.triggers[0].kind, TRIGGER_COUNT);
    for (const int code : {54, 18, 20, 21, 22, 23, 24, 25, 26, 53})
        EXPECT_TRUE(logged(code)) << code;
    // Here rules name cad, so the code the first test expects is absent.
    EXPECT_FALSE(logged(49));
}

// The reader's memory of the last file outlives the reader object: a second reader on the same
// unchanged file returns UNCHANGED and stores nothing again.
TEST_F(RulesReaderTest, UnchangedFileIsNotReadAgain) {
    const std::string path = folder / "same.rules";
    std::ofstream(path) << "BEGINapplications\n" << cadBlock << "-\nEND\n";
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::hours(5));
    ASSERT_EQ(RulesReader(path, identity, unit, rules).read(), RulesReader::READ);
    EXPECT_EQ(RulesReader(path, identity, unit, rules).read(), RulesReader::UNCHANGED);
    EXPECT_EQ(rules.applications.size(), 1u);
}

TEST(RulesText, Normalising) {
    // Trailing zeros after a decimal point are removed, and the point too when nothing follows it
    // (".000" becomes "0"). "rev12.0" and a lone "." are returned as given.
    for (const auto& [in, out] :
         std::vector<std::pair<std::string, std::string>>{{"12.500", "12.5"},
                                                          {"12.0", "12"},
                                                          {"12.", "12"},
                                                          {".000", "0"},
                                                          {"rev12.0", "rev12.0"},
                                                          {".", "."},
                                                          {"12", "12"},
                                                          {"1-2.10", "1-2.1"}})
        EXPECT_EQ(normaliseVersion(in), out) << in;
    // Quotes are stripped, text is lower-cased, backslashes become slashes and doubled slashes
    // collapse, except that a leading "\\\\" stays as "//".
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"'/OPT//Cad/bin/CAD'", "/opt/cad/bin/cad"},
             {"\\\\server\\apps\\x.exe", "//server/apps/x.exe"},
             {"C:\\Program Files\\App\\App.EXE", "c:/program files/app/app.exe"}})
        EXPECT_EQ(normaliseExecutable(in), out) << in;
    // Items are split at commas and trimmed, and empty items are dropped. A quoted path keeps its
    // quotes but loses the " -p" after it, "q x\"" stays as given, and the unmatched "\"open "
    // yields nothing, while the item after it gives "c".
    EXPECT_EQ(splitRestartCommands("a, \"/opt/my app/x\" -p,q x\", b,, \"open , c"),
              (std::vector<std::string>{"a", "\"/opt/my app/x\"", "q x\"", "b", "c"}));
}

} // namespace
