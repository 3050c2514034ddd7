/*
 * Tests ProcText, a set of parsers for Linux /proc text: fields of a stat line counted after the
 * parenthesised command name, the real uid in a status file, io and CPU counters, environ entries,
 * btime from /proc/stat, and the target of the exe link. Each parser returns std::optional and
 * gives nullopt for missing, truncated, non-numeric or overflowing input instead of a default
 * value. startTicks is run over a table of StatCase rows, and each row is labelled by its name.
 */
#include "Process/ProcText.h"

#include <gtest/gtest.h>

using namespace Quorix;

namespace {

// One row of the startTicks table; a nullopt ticks means the line must be refused.
struct StatCase {
    const char* name;
    std::string text;
    std::optional<std::int64_t> ticks;
};

// GoogleTest finds this overload through argument-dependent lookup, so failure output shows the
// row name rather than raw bytes.
void PrintTo(const StatCase& c, std::ostream* os) {
    *os << c.name;
}

class StartTicksTest : public testing::TestWithParam<StatCase> {};

TEST_P(StartTicksTest, CountsFieldsAfterTheName) {
    EXPECT_EQ(ProcText::startTicks(GetParam().text), GetParam().ticks);
}

// The fields after the name, with field 3 being S: field 4 (parent) is 1, fields 14 and 15 are 12
// and 3, and field 22 (start ticks) is 987654.
const std::string tail =
    " S 1 1234 1234 0 -1 4194560 1000 0 0 0 12 3 0 0 20 0 1 0 987654 123456789 200";

// BlanksAndParentheses shows that counting starts after the last ')', because the name itself
// holds blanks and ')'. Truncated ends before field 22, NoName has no parenthesis at all, and in
// NotANumber field 22 is x1.
INSTANTIATE_TEST_SUITE_P(
    Lines, StartTicksTest,
    testing::Values(StatCase{"Plain", "4321 (cad)" + tail, 987654},
                    StatCase{"BlanksAndParentheses", "4321 (my app) (x) 2)" + tail, 987654},
                    StatCase{"Truncated", "4321 (cad) S 1 1234 1234 0 -1", std::nullopt},
                    StatCase{"NoName", "4321 cad S", std::nullopt},
                    StatCase{
                        "NotANumber",
                        "4321 (cad) S 1 1234 1234 0 -1 4194560 1000 0 0 0 12 3 0 0 20 0 1 0 x1 5",
                        std::nullopt}),
    [](const auto& info) { return info.param.name; });

// In "4321 (a) T (b)) t 77 1 1" the earlier T is part of the name, so the state is t and the
// parent is 77. A state must be exactly one character, and a negative parent id is refused.
TEST(ProcText, StateAndParentFollowTheName) {
    EXPECT_EQ(ProcText::state("4321 (cad)" + tail), 'S');
    EXPECT_EQ(ProcText::parentId("4321 (cad)" + tail), 1);
    EXPECT_EQ(ProcText::state("4321 (a) T (b)) t 77 1 1"), 't');
    EXPECT_EQ(ProcText::parentId("4321 (a) T (b)) t 77 1 1"), 77);
    EXPECT_EQ(ProcText::state("4321 (cad) "), std::nullopt);
    EXPECT_EQ(ProcText::state("4321 (cad) ST 1"), std::nullopt);
    EXPECT_EQ(ProcText::parentId("4321 (cad) S -1"), std::nullopt);
}

// The Uid line lists real, effective, saved and filesystem uids, and the real one comes first. A
// missing line or an empty field gives nullopt.
TEST(ProcText, RealUidIsTheFirstNumberOfItsLine) {
    EXPECT_EQ(ProcText::realUid(
                  "Name:\tcad\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t100\t100\t100\t100\n"),
              1000u);
    EXPECT_EQ(ProcText::realUid("Name:\tcad\n"), std::nullopt);
    EXPECT_EQ(ProcText::realUid("Uid:\n"), std::nullopt);
}

// A uid must be exactly the number written: never 0 read from bytes that are no number, never a
// value wrapped into another account's.
TEST(ProcText, UidAndCountersThatAreNoNumbersAreRefused) {
    // The cases are leading NULs, a trailing NUL, 2^32, a minus sign, a plus sign and a 20-digit
    // number; only the plain 4294967295 on the line after the loop is accepted.
    for (const std::string& uid :
         {std::string("\0\0"
                      "0",
                      3),
          std::string("1000\0", 5), std::string("4294967296"), std::string("-1"),
          std::string("+1000"), std::string("99999999999999999999")})
        EXPECT_EQ(ProcText::realUid("Uid:\t" + uid + "\t0\n"), std::nullopt) << uid;
    EXPECT_EQ(ProcText::realUid("Uid:\t4294967295\n"), 4294967295u);
    const std::string huge = "9223372036854775807";
    // rchar plus wchar would pass INT64_MAX by one here, so the sum is refused; with wchar 0 it
    // equals rchar exactly.
    EXPECT_EQ(ProcText::ioBytes("rchar: " + huge + "\nwchar: 1\n"), std::nullopt);
    EXPECT_EQ(ProcText::ioBytes("rchar: " + huge + "\nwchar: 0\n"), 9223372036854775807);
    // Fields 14 and 15 both hold INT64_MAX, so adding them overflows and the CPU tick total is
    // refused.
    EXPECT_EQ(ProcText::cpuTicks("1 (a) S 1 1 1 0 -1 0 0 0 0 0 " + huge + " " + huge + " 0"),
              std::nullopt);
}

// Entries are split at NUL and the name must match a whole entry name: XDISPLAY and the prefix
// DISP do not match, the first DISPLAY wins, an empty value is returned as "" rather than nullopt,
// and a last entry without a closing NUL is refused.
TEST(ProcText, EnvironmentValueIsAWholeEntrysValue) {
    using namespace std::string_literals;
    // The s suffix builds a std::string with its full length, so the embedded NULs are kept.
    const std::string text = "XDISPLAY=:9\0DISPLAY=:1.0\0EMPTY=\0DISPLAY=:2\0CUT=abc"s;
    EXPECT_EQ(ProcText::environmentValue(text, "DISPLAY"), ":1.0");
    EXPECT_EQ(ProcText::environmentValue(text, "EMPTY"), "");
    EXPECT_EQ(ProcText::environmentValue(text, "CUT"), std::nullopt);
    EXPECT_EQ(ProcText::environmentValue(text, "DISP"), std::nullopt);
    EXPECT_EQ(ProcText::environmentValue("", "DISPLAY"), std::nullopt);
}

// A missing btime line gives nullopt, and the " (deleted)" suffix is removed from the link target.
TEST(ProcText, BootTimeAndExecutableLink) {
    EXPECT_EQ(ProcText::bootTime("cpu  1 2 3\nintr 5\nbtime 1765600000\nprocesses 77\n"),
              1765600000);
    EXPECT_EQ(ProcText::bootTime("cpu  1 2 3\n"), std::nullopt);
    EXPECT_EQ(ProcText::executableOfLink("/opt/cad/bin/cad (deleted)"), "/opt/cad/bin/cad");
    EXPECT_EQ(ProcText::executableOfLink("/opt/cad/bin/cad"), "/opt/cad/bin/cad");
}

} // namespace
