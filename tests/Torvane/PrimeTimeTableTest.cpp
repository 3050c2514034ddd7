/*
 * Tests PrimeTimeTable, which reads lines of year:month:day:weekday:hour patterns with an optional
 * action. It classifies a local time as included, excluded or unclassified, and the last matching
 * line decides. Further tests cover matching a single field pattern and the checker that says why
 * a line would be read other than it looks. The time zone is fixed so that local dates fall on
 * known weekdays.
 */
#include "Torvane/PrimeTimeTable.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace Quorix;

namespace {

class PrimeTimeTest : public testing::Test {
protected:
    // A fixed zone with its summer-time rule makes local times the same on every machine, and
    // TearDown unsets it again.
    void SetUp() override { ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1); }
    void TearDown() override { ::unsetenv("TZ"); }

    static DateTime local(int year, int month, int day, int hour) {
        return DateTime(DateTime::Fields{year, month, day, hour, 0, 0}, false);
    }
};

TEST_F(PrimeTimeTest, LastMatchingLineDecides) {
    QuorixTest::TempDir folder;
    // The comment, the blank line and the CRLF end leave exactly two entries.
    std::ofstream(folder / "primetime.txt")
        << "# working hours\n\n*:*:*:1-5:8-16\r\n*:*:25:*:* EXCLUDE # holiday\n";
    PrimeTimeTable table;
    ASSERT_TRUE(table.load(folder / "primetime.txt"));
    ASSERT_EQ(table.entries().size(), 2u);
    EXPECT_FALSE(table.entries()[1].include);
    // Monday the 25th at 10 matches both lines, and the later exclude wins.
    EXPECT_EQ(table.classify(local(2007, 6, 25, 10)), PrimeTimeTable::EXCLUDED); // a Monday
    EXPECT_EQ(table.classify(local(2007, 6, 25, 10)),
              PrimeTimeTable::EXCLUDED); // again, from the cache
    EXPECT_EQ(table.classify(local(2007, 6, 18, 10)), PrimeTimeTable::INCLUDED); // Monday the 18th
    // Sunday is weekday 0, outside 1-5, and hour 17 is outside 8-16, so no line matches.
    EXPECT_EQ(table.classify(local(2007, 6, 24, 10)), PrimeTimeTable::UNCLASSIFIED); // a Sunday
    EXPECT_EQ(table.classify(local(2007, 6, 18, 17)), PrimeTimeTable::UNCLASSIFIED);
    EXPECT_FALSE(table.load(folder / "missing.txt"));
}

TEST_F(PrimeTimeTest, LinesAndFields) {
    PrimeTimeTable table;
    // Short lines are still kept as entries, with the missing fields empty.
    table.addLine("2007:12:24,31:*:* exclude");
    table.addLine("*:*:*:0:*");
    table.addLine("*:*:*:6:* 0");
    table.addLine("*:*");
    ASSERT_EQ(table.entries().size(), 4u);
    EXPECT_EQ(table.entries()[0].day, "24,31");
    EXPECT_EQ(table.entries()[3].hour, "");
    // December 24, 2007 is a Monday, so only the first line matches. The *:* entry never matches
    // because empty fields match nothing.
    EXPECT_EQ(table.classify(local(2007, 12, 24, 9)), PrimeTimeTable::EXCLUDED);
    EXPECT_EQ(table.classify(local(2007, 12, 23, 9)), PrimeTimeTable::INCLUDED); // Sunday is 0
    EXPECT_EQ(table.classify(local(2007, 12, 22, 9)),
              PrimeTimeTable::EXCLUDED); // Saturday, action "0"
    // A range includes both ends and a leading space is skipped. The x pattern matches 0, and an
    // empty pattern matches nothing.
    for (const auto& [pattern, value, matches] :
         std::vector<std::tuple<std::string, int, bool>>{{"*", 5, true},
                                                         {"8-16", 16, true},
                                                         {"8-16", 17, false},
                                                         {"1-2-3", 2, false},
                                                         {"1,15", 15, true},
                                                         {" 3", 3, true},
                                                         {"x", 0, true},
                                                         {"", 0, false}})
        EXPECT_EQ(primeTimeFieldMatches(pattern, value), matches) << pattern << " " << value;
    // An empty table leaves any time unclassified.
    EXPECT_EQ(PrimeTimeTable().classify(DateTime()), PrimeTimeTable::UNCLASSIFIED);
}

// A line added after a time was classified takes part in the next answer for that time.
TEST_F(PrimeTimeTest, AddedLineIsSeenForTheTimeClassifiedLast) {
    PrimeTimeTable table;
    const DateTime time = local(2007, 12, 24, 9);
    // The same time is classified after each added line, so a cached answer must not survive an
    // added line. The blank line adds nothing. The November exclude does not match December, so
    // the December include still decides.
    for (const auto& [line, expected] : std::vector<std::pair<std::string, int>>{
             {"", PrimeTimeTable::UNCLASSIFIED},
             {"*:*:*:*:* exclude", PrimeTimeTable::EXCLUDED},
             {"*:12:*:*:*", PrimeTimeTable::INCLUDED},
             {"*:11:*:*:* exclude", PrimeTimeTable::INCLUDED}}) {
        table.addLine(line);
        EXPECT_EQ(table.classify(time), expected) << line;
    }
}

// The check names the lines that a run reads as something other than they seem to say.
TEST_F(PrimeTimeTest, LineProblems) {
    for (const auto& [line, problem] : std::vector<std::pair<std::string, std::string>>{
             {"*:*:*:1-5:8-17", ""},
             {"2007:12:24,31:*:* EXCLUDE # holidays", ""},
             {"  # a comment", ""},
             {"", ""},
             {"*:*:*:6:* 0", ""},
             {"*:*:*:1-5", "the hour field is missing"},
             {"*:*", "the day field is missing"},
             {"*:13:*:*:*", "the month field \"13\" is not"},
             {"*:*:*:7:*", "the weekday field \"7\" is not"},
             {"*:*:*:5-1:*", "the weekday field \"5-1\" is not"},
             {"*:*:*:1-2-3:*", "the weekday field \"1-2-3\" is not"},
             {"*:*:1,,2:*:*", "the day field \"1,,2\" is not"},
             {"*:*:*:*:8h", "the hour field \"8h\" is not"},
             {"*:*:*:*:* exlcude", "the action \"exlcude\" is neither exclude nor include"}}) {
        // Valid lines, comments and blank lines give an empty string. Any other line gives a
        // message, and only its start is checked.
        const std::string found = primeTimeLineProblem(line);
        if (problem.empty())
            EXPECT_EQ(found, "") << line;
        else
            EXPECT_TRUE(found.starts_with(problem)) << line << ": " << found;
    }
}

} // namespace
