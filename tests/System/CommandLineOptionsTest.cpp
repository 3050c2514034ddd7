/*
 * Tests how command-line words become ordered name/value pairs. parseCommandLine takes argc and
 * argv with the program path first, scanCommandLine splits one joined line that may hold quotes
 * and mixed whitespace, and CommandLineOptions keeps the pairs in arrival order, duplicates
 * included. The lookup methods take, get, remove and has are checked against that order.
 */
#include "System/CommandLineOptions.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Quorix;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
    const char* name;
    std::vector<const char*> arguments; // after the program path
    Pairs expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesTheOptionsInOrder) {
    // argv[0] is the program path, blanks included, and it never appears among the pairs.
    std::vector<const char*> argv{"C:\\Program Files\\torvane.exe"};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    CommandLineOptions options;
    parseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
    EXPECT_EQ(options.pairs(), GetParam().expected);
}

// A single dash gives a one-letter name, so -cpath means c=path. A dash inside an attached value
// starts a new option, giving c=foo and x="", but a dash inside a separate word is kept. Repeated
// names keep both values in order.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ParseTest,
    testing::Values(
        ParseCase{
            "SeparateValues", {"-c", "C:\\x.conf", "-i", "30"}, {{"c", "C:\\x.conf"}, {"i", "30"}}},
        ParseCase{"QuotedBlanks", {"-c", "C:\\my dir\\x.conf"}, {{"c", "C:\\my dir\\x.conf"}}},
        ParseCase{"ValueDirectlyAfterName", {"-cpath", "-i300"}, {{"c", "path"}, {"i", "300"}}},
        ParseCase{"DashInsideSeparateValue", {"-c", "a-b"}, {{"c", "a-b"}}},
        ParseCase{"DashCutsAnAttachedValue", {"-cfoo-x"}, {{"c", "foo"}, {"x", ""}}},
        ParseCase{"OptionWithoutValue", {"-i", "30", "-v"}, {{"i", "30"}, {"v", ""}}},
        ParseCase{"LongName", {"--config", "x"}, {{"config", "x"}}}, ParseCase{"NoOptions", {}, {}},
        ParseCase{"RepeatedName", {"-i", "1", "-i", "2"}, {{"i", "1"}, {"i", "2"}}}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLineScan, QuotesAndBlanksOfAJoinedLine) {
    CommandLineOptions options;
    // Quotes are removed, tab, CR and LF separate words like a blank, the first word is taken as
    // the program, and -x"q" gives x=q.
    scanCommandLine("prog -c 'single quoted' \t-i\r\n 5 -x\"q\"", options);
    EXPECT_EQ(options.pairs(), (Pairs{{"c", "single quoted"}, {"i", "5"}, {"x", "q"}}));
}

// takeOption returns and removes only the first "i", so getOption then finds the second one, with
// value 2.
TEST(CommandLineOptions, TakeRemovesOnlyTheFirstOfAName) {
    CommandLineOptions options;
    options.add("i", "1");
    options.add("c", "x");
    options.add("i", "2");
    std::string value;
    EXPECT_TRUE(options.takeOption("i", value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(options.getOption("i", value));
    EXPECT_EQ(value, "2");
    EXPECT_TRUE(options.removeOption("c"));
    EXPECT_FALSE(options.hasOption("c"));
    EXPECT_FALSE(options.takeOption("C", value)); // names are compared exactly
    EXPECT_EQ(options.pairs(), (Pairs{{"i", "2"}}));
}

} // namespace
