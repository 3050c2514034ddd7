/*
 * Tests DateTime, a moment held as seconds since 1970 between 0 and 2147483647, and TimeSpan, a
 * signed count of seconds. It covers text forms, parsing with its clamping and messages, calendar
 * arithmetic and alignment. Local times depend on the process's zone, so the fixture sets TZ to a
 * fixed POSIX rule and clears it after each test.
 */
#include "Time/DateTime.h"
#include "Time/TimeException.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Quorix;

namespace {

// Central European time: UTC+1, daylight saving UTC+2 from the last Sunday of March to the last
// Sunday of October.
class InCentralEurope : public testing::Test {
protected:
    // In POSIX notation a standard offset of -1 means one hour east of UTC. M3.5.0 is the last
    // Sunday of March, and M10.5.0/3 is the last Sunday of October with the change at 03:00.
    void SetUp() override { ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1); }
    void TearDown() override { ::unsetenv("TZ"); }
};

std::string utc(const DateTime& moment) {
    // Judged by the cases below, the flags choose UTC, the compact form without separators and an
    // appended offset; here only UTC is chosen.
    return moment.toString(true, false, false);
}
std::string utc(const DateTime::Fields& fields) {
    return utc(DateTime(fields, true));
}

TEST_F(InCentralEurope, TextForms) {
    EXPECT_EQ(DateTime(0).toString(true, true, false), "19700101T000000Z");
    const DateTime moment(1173358635);
    // 1173358635 is 12:57:15 UTC, which is 13:57:15 in winter time. The July moment falls in
    // summer time, hence +02:00.
    EXPECT_EQ(moment.toString(true, true, false), "20070308T125715Z");
    EXPECT_EQ(moment.toString(false, false, false), "2007-03-08T13:57:15");
    EXPECT_EQ(moment.toString(false, false, true), "2007-03-08T13:57:15+01:00");
    EXPECT_EQ(DateTime(1183899435).toString(false, true, true), "20070708T145715+02:00");
    EXPECT_EQ(DateTime(2147483647).toString(true, false, false), "2038-01-19T03:14:07Z");
    DateTime fixed(1173358635);
    // A fixed offset of -330 minutes, -05:30, replaces the zone: 12:57:15 UTC less 5:30 gives
    // 07:27:15.
    fixed.setFixedOffset(-330);
    EXPECT_EQ(fixed.toString(false, false, true), "2007-03-08T07:27:15-05:30");
}

struct ParseCase {
    const char* text;
    const char* utc;
    bool atZoneChange = false; // needs the zone's rule of when daylight saving ends
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.text;
}

class ParseTest : public InCentralEurope, public testing::WithParamInterface<ParseCase> {};

TEST_P(ParseTest, GivesTheMoment) {
#ifdef _WIN32
    // On 2007-10-28, 02:30 is taken in summer time, UTC+2, giving 00:30Z. 03:30 is after the
    // change, UTC+1, giving 02:30Z.
    if (GetParam().atZoneChange)
        GTEST_SKIP() << "the Windows C run-time takes only names and offsets from TZ, not the "
                        "dates and hours of the daylight-saving change";
#endif
    EXPECT_EQ(utc(DateTime::parseDateTime(GetParam().text)), GetParam().utc);
}

// Missing month and day become 1, and missing minutes and seconds become 0. A text without a zone
// is local, so 10:00 is 09:00Z in March and 08:00Z in July, and an offset is subtracted.
// Out-of-range fields clamp instead of failing: day 30 of February becomes its last day, a later
// year becomes 2038, a moment past the largest becomes the largest, and month 13, hour 25 and 61
// minutes or seconds become 12, 23 and 59.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    testing::Values(ParseCase{"2007-03-08T13:57:15Z", "2007-03-08T13:57:15Z"},
                    ParseCase{"20070308T135715Z", "2007-03-08T13:57:15Z"},
                    ParseCase{"2007T10", "2007-01-01T09:00:00Z"},
                    ParseCase{"2007-03T10", "2007-03-01T09:00:00Z"},
                    ParseCase{"2007-03-08T10:00:00+0130", "2007-03-08T08:30:00Z"},
                    ParseCase{"2007-03-08T10:00:00-05:00", "2007-03-08T15:00:00Z"},
                    ParseCase{"2007-07-08T10:00", "2007-07-08T08:00:00Z"},
                    ParseCase{"2007-02-30T00:00:00Z", "2007-02-28T00:00:00Z"},
                    ParseCase{"2008-02-30T00:00:00Z", "2008-02-29T00:00:00Z"},
                    ParseCase{"2040-01-01T00:00:00Z", "2038-01-01T00:00:00Z"},
                    ParseCase{"2038-05-01T00:00:00Z", "2038-01-19T03:14:07Z"},
                    // the last moments held, written in a zone east of Greenwich
                    ParseCase{"2038-01-19T04:44:07+01:30", "2038-01-19T03:14:07Z"},
                    ParseCase{"2038-01-19T04:00:00+01:00", "2038-01-19T03:00:00Z"},
                    ParseCase{"2038-01-19T04:14:07", "2038-01-19T03:14:07Z"},
                    ParseCase{"2007-13-08T25:61:61Z", "2007-12-08T23:59:59Z"},
                    // the hour repeated when daylight saving ends maps to its first occurrence
                    ParseCase{"2007-10-28T02:30:00", "2007-10-28T00:30:00Z", true},
                    ParseCase{"2007-10-28T03:30:00", "2007-10-28T02:30:00Z", true}));

struct ErrorCase {
    const char* text;
    const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.text;
}

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {};

// Each malformed text must throw TimeException with code TM_INPUT and a message naming the first
// part that broke the layout.
TEST_P(ParseErrorTest, SaysWhatWasExpected) {
    try {
        DateTime::parseDateTime(GetParam().text);
        ADD_FAILURE() << "no exception";
    } catch (const TimeException& failure) {
        EXPECT_EQ(failure.code(), TimeException::TM_INPUT);
        EXPECT_EQ(failure.message(), GetParam().message);
    }
}

// The layout demands a T, a four-digit year, exactly two digits per field, fixed separators and
// nothing after the last field.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseErrorTest,
    testing::Values(ErrorCase{"2007-03-08", "Date and time must be separated by a 'T'."},
                    ErrorCase{"207T10", "Minimum input: \"yyyy\"."},
                    ErrorCase{"2007/03T10", "Expected '-' after yyyy (year)."},
                    ErrorCase{"2007-3T10", "Illegal input format. Month must have 2 digits."},
                    ErrorCase{"2007-03/08T10", "Expected '-' after mm (month)."},
                    ErrorCase{"2007-03-8T10", "Illegal input format. Day must have 2 digits."},
                    ErrorCase{"2007-03-0800T10", "Input too long."},
                    ErrorCase{"2007T1", "Minimum input: \"hh\"."},
                    ErrorCase{"2007Tx1", "Minimum input format: \"hh\"."},
                    ErrorCase{"2007T10.00", "Expected ':' after hh (hours)."},
                    ErrorCase{"2007T10:0", "Illegal input format. Minutes must have 2 digits."},
                    ErrorCase{"2007T10:00.00", "Expected ':' after mm (minutes)."},
                    ErrorCase{"2007T10:00:0", "Illegal input format. Seconds must have 2 digits."},
                    ErrorCase{"2007T10:00:00Zxx", "Input too long."},
                    ErrorCase{"2007T10:00:00 01", "Expected '+' or '-' before timezone."},
                    ErrorCase{"2007T10:00:00+1",
                              "Illegal input format. Hours in timezone must have 2 digits."},
                    ErrorCase{"2007T10:00:00+01.30", "Expected ':' after hh (hours) in timezone."},
                    ErrorCase{"2007T10:00:00+01:3",
                              "Illegal input format. Minutes in timezone must have 2 digits."},
                    ErrorCase{"2007T10:00:00+01:3000", "Input too long."}));

TEST(DateTime, RangeAndConstruction) {
    // One second past either end of 0 to 2147483647 throws, and an empty text is moment 0.
    EXPECT_THROW(DateTime(-1), TimeException);
    EXPECT_THROW(DateTime(2147483648LL), TimeException);
    EXPECT_EQ(DateTime(std::string()).seconds(), 0);
    EXPECT_EQ(DateTime(std::string("2007-03-08T12:57:15Z")).seconds(), 1173358635);
    EXPECT_THROW(DateTime(DateTime::Fields{1970, 1, 1, 0, 0, 0}, false, 60), TimeException);
    EXPECT_EQ(DateTime(DateTime::Fields{2007, 3, 8, 12, 57, 15}, true).seconds(), 1173358635);
    EXPECT_EQ(DateTime(1173358635).utcFields().weekday, 3); // a Thursday
}

TEST(DateTime, Arithmetic) {
    const DateTime start(std::string("2007-01-31T10:00:00Z"));
    DateTime moment = start;
    // January 31 plus one month clamps to the last day of February.
    moment.addYearsMonthsDays(0, 1, 0);
    EXPECT_EQ(utc(moment), "2007-02-28T10:00:00Z");
    moment = start;
    moment.addYearsMonthsDays(1, 13, 1);
    EXPECT_EQ(utc(moment), "2009-03-01T10:00:00Z");
    moment = start;
    // The expected dates fit days being applied before months: 2007-01-31 less 31 days is
    // 2006-12-31, and two months earlier is 2006-10-31.
    moment.addYearsMonthsDays(0, -2, -31);
    EXPECT_EQ(utc(moment), "2006-10-31T10:00:00Z");

    EXPECT_EQ((start + TimeSpan(3600)).seconds() - start.seconds(), 3600);
    EXPECT_EQ(start - (start - TimeSpan(90)), TimeSpan(90));
    // A result before 1970 throws, with code TM_ANCIENT.
    EXPECT_THROW(DateTime(10) - TimeSpan(11), TimeException);
    try {
        (void)(DateTime(10) - TimeSpan(11));
    } catch (const TimeException& failure) {
        EXPECT_EQ(failure.code(), TimeException::TM_ANCIENT);
    }
    EXPECT_LT(DateTime(1), DateTime(2));
}

TEST_F(InCentralEurope, AlignDown) {
    DateTime moment(std::string("2007-03-08T12:57:15Z"));
    // Rounds down to a multiple of the span in UTC, so a span of 1 changes nothing.
    moment.alignDown(TimeSpan(3600));
    EXPECT_EQ(utc(moment), "2007-03-08T12:00:00Z");
    moment.alignDown(TimeSpan(1));
    EXPECT_EQ(utc(moment), "2007-03-08T12:00:00Z");
    moment.alignDown(TimeSpan(86400));
    EXPECT_EQ(utc(moment), "2007-03-08T00:00:00Z");

    DateTime local(std::string("2007-03-08T12:57:15Z"));
    // 12:57:15 UTC is 13:57:15 local, so aligning to local days gives local midnight.
    local.alignDownLocal(TimeSpan(86400));
    EXPECT_EQ(local.toString(false, false, false), "2007-03-08T00:00:00");
}

struct SpanCase {
    const char* text;
    int seconds;
    const char* printed;
};

void PrintTo(const SpanCase& c, std::ostream* os) {
    *os << c.text;
}

class TimeSpanTest : public testing::TestWithParam<SpanCase> {};

TEST_P(TimeSpanTest, ParsesAndPrints) {
    const TimeSpan span = TimeSpan::fromText(GetParam().text);
    EXPECT_EQ(span.seconds(), GetParam().seconds);
    EXPECT_EQ(span.toString(), GetParam().printed);
}

// Spans start with P and take D, H, M and S parts, and a T is ignored. A minus applies to the
// whole span, so P-1M30S is -90. Empty text or a bare P is 0, printed P0. Printing carries 90
// minutes into P1H30M, and 93784 is 86400 + 7200 + 180 + 4.
INSTANTIATE_TEST_SUITE_P(Texts, TimeSpanTest,
                         testing::Values(SpanCase{"P1D2H3M4S", 93784, "P1D2H3M4S"},
                                         SpanCase{"P-1D", -86400, "P-1D"},
                                         SpanCase{"PT1H", 3600, "P1H"}, SpanCase{"P", 0, "P0"},
                                         SpanCase{"", 0, "P0"}, SpanCase{"P90M", 5400, "P1H30M"},
                                         SpanCase{"P-1M30S", -90, "P-1M30S"},
                                         SpanCase{"P1D1H1M1S", 90061, "P1D1H1M1S"}));

// Parts add up without overflow; a sum beyond the span's range is no span at all.
TEST(TimeSpan, TooLongForASpanIsNoSpan) {
    // 24855 days, 3 hours, 14 minutes and 7 seconds is 2147472000 + 11647 = 2147483647 seconds,
    // the largest span; one second more throws.
    EXPECT_EQ(TimeSpan::fromText("P2147483647S").seconds(), INT32_MAX);
    EXPECT_EQ(TimeSpan::fromText("P-24855D3H14M7S").seconds(), -INT32_MAX);
    for (const char* text : {"P144115188075855872D", "P2147483648S", "P24855D3H14M8S",
                             "P99999999999999999999999H", "P-25000D"})
        EXPECT_THROW(TimeSpan::fromText(text), TimeException) << text;
}

TEST(TimeSpan, RangeChecksOfSet) {
    EXPECT_THROW(TimeSpan::fromText("1H"), TimeException);
    TimeSpan span;
    try {
        // set takes days, hours, minutes and seconds. Hours must stay below 24 and minutes below
        // 60, seconds must not be negative, and days may be at most 24855.
        span.set(0, 24, 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const TimeException& failure) {
        EXPECT_EQ(failure.code(), TimeException::TM_HOURS);
    }
    EXPECT_THROW(span.set(24856, 0, 0, 0), TimeException);
    EXPECT_THROW(span.set(0, 0, 60, 0), TimeException);
    EXPECT_THROW(span.set(0, 0, 0, -1), TimeException);
    // Days may be negative while the other parts add on: -1 day plus 7384 seconds (7200 + 180 +
    // 4).
    span.set(-1, 2, 3, 4);
    EXPECT_EQ(span.seconds(), -86400 + 7384);
    EXPECT_EQ(TimeSpan(0, 24, 0, 0).seconds(), 86400);
    EXPECT_EQ((TimeSpan(10) + 5).seconds(), 15);
    EXPECT_EQ((20 - TimeSpan(5)).seconds(), 15);
}

} // namespace
