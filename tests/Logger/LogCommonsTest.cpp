/*
 * Tests the log text helpers. formatMessage fills a format from parameter text, which
 * MessageParams encodes as a kind letter ('s' for strings, 'n' for numbers) and a value ending in
 * \x1A, with control characters in strings replaced by '?'. formatLine lays out debug and
 * catalogue records. encodeRecord and decodeRecord give wire text whose fields are split by \x1C.
 * The last test covers the name and id tables.
 */
#include "Logger/LogCommons.h"
#include "Logger/LogSettings.h"
#include "Logger/MessageParams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace Quorix;

namespace {

// name also becomes the instantiated test's name through the lambda below.
struct FormatCase {
    const char* name;
    std::string format;
    MessageParams params;
    std::string expected;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class FormatMessageTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatMessageTest, Substitutes) {
    EXPECT_EQ(LogCommons::formatMessage(GetParam().format, GetParam().params.text()),
              GetParam().expected);
}

// A parameter of the wrong kind is shown between backslashes, and so is one for an unknown
// conversion. A missing parameter, or a '%' at the end, gives "<?}". A DateTime prints as its
// seconds and %f gives six decimals.
INSTANTIATE_TEST_SUITE_P(
    Conversions, FormatMessageTest,
    testing::Values(
        FormatCase{"InOrder", "%s has %i", MessageParams().append("abc").append(17), "abc has 17"},
        FormatCase{"WrongKinds", "%s has %i", MessageParams().append(17).append("abc"),
                   "\\17\\ has \\abc\\"},
        FormatCase{"MissingParameter", "%s has %i", MessageParams().append("abc"), "abc has <?}"},
        FormatCase{"PercentAtTheEnd", "50%", MessageParams().append(1), "50<?}"},
        FormatCase{"UnknownConversion", "%x", MessageParams().append("v"), "\\v\\"},
        FormatCase{"DateTimeAsSeconds", "at %d", MessageParams().append(DateTime(1173362235)),
                   "at 1173362235"},
        FormatCase{"FloatingPoint", "%f", MessageParams().append(2.0 / 3), "0.666667"}),
    [](const auto& info) { return info.param.name; });

TEST(FormatMessage, AlternativeSeparatorSplitsParameters) {
    // \x1B also ends a parameter, so "sa\x1Bsb\x1A" holds the two strings a and b.
    EXPECT_EQ(LogCommons::formatMessage("%s/%s", "sa\x1Bsb\x1A"), "a/b");
}

TEST(MessageParams, StringEndingInSeparatorGetsNoSecond) {
    // A single trailing \x1A in the string is taken as its end, so no second separator is added.
    // An empty string gives just "s\x1A", and numbers of either sign or type get the 'n' letter.
    EXPECT_EQ(MessageParams().append("ab\x1A").text(), "sab\x1A");
    EXPECT_EQ(MessageParams().append("").append(-5).append(7u).text(), "s\x1An-5\x1An7\x1A");
}

// A reply file's name is chosen by any account: it must not end a line or split a parameter.
TEST(MessageParams, ControlCharactersOfAStringAreReplaced) {
    // \r, \n, \x1A, \x1B, \x1C, \x7F and \t each become one '?': two for the line end and five for
    // the rest.
    const MessageParams params =
        MessageParams().append("disable-1\r\nFATAL\x1A\x1B\x1C\x7F\t.reply").append(3);
    EXPECT_EQ(params.text(), "sdisable-1??FATAL?????.reply\x1An3\x1A");
    EXPECT_EQ(LogCommons::formatMessage("\"%s\" cannot be read (%i).", params.text()),
              "\"disable-1??FATAL?????.reply\" cannot be read (3).");
    // With two \x1A at the end, the first becomes '?' and only the last stays as the separator.
    EXPECT_EQ(MessageParams().append("a\x1A\x1A").text(), "sa?\x1A");
}

class FormatLineTest : public testing::Test {
protected:
    // Central European rules make local time UTC+1 on the record's date, so 12:57:15Z shows as
    // 13:57:15.
    void SetUp() override { ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1); }
    void TearDown() override { ::unsetenv("TZ"); }

    // Builds a record of program 21 at a fixed time; the module id prints as two digits, e.g. 1 as
    // "01".
    static LogRecord record(LogRecord::Kind kind, int module, std::string text) {
        LogRecord r;
        r.kind = kind;
        r.programId = 21;
        r.moduleId = module;
        r.time = DateTime(1173358635); // 2007-03-08T12:57:15Z
        r.text = std::move(text);
        return r;
    }
};

// With the second argument true, the line has a "debug-LEVEL" label and local time; without it, a
// short numeric prefix and no time.
TEST_F(FormatLineTest, DebugLineInLocalTime) {
    LogRecord r =
        record(LogRecord::DebugLine, 1, "ConfReader: Getting Integer torvane.interval...");
    r.debugLevel = 5;
    EXPECT_EQ(
        LogCommons::formatLine(r, true, false),
        "debug-5  2007-03-08T13:57:15 (21.01)    ConfReader: Getting Integer torvane.interval...");
    EXPECT_EQ(LogCommons::formatLine(r, false, false),
              "9 (21.01)    ConfReader: Getting Integer torvane.interval...");
}

// Without catalogue text, "(Message not found.)" is followed by each parameter and two blanks, and
// codes print with two digits (7 as "07"). Empty text leaves out the Parameters part.
TEST_F(FormatLineTest, MessageWithoutCatalogueTextShowsItsParameters) {
    LogRecord r =
        record(LogRecord::CatalogueMessage, 25, MessageParams().append("abc").append(17).text());
    r.severity = WARNING;
    r.code = 12;
    EXPECT_EQ(LogCommons::formatLine(r, true, false),
              "WARNING  2007-03-08T13:57:15 (21.25.12) (Message not found.) Parameters: abc  17  ");
    r.code = 7;
    r.severity = CRITICAL;
    r.text.clear();
    EXPECT_EQ(LogCommons::formatLine(r, true, false),
              "CRITICAL 2007-03-08T13:57:15 (21.25.07) (Message not found.)");
    // In this call the text is printed as given, after the program, module and code.
    r.text = "Disabled notepad.";
    EXPECT_EQ(LogCommons::formatLine(r, false, true), "3 (21.25.07) Disabled notepad.");
}

TEST(WireText, RecordsDecodeToTheSameFields) {
    LogRecord message;
    message.kind = LogRecord::CatalogueMessage;
    message.programId = 21;
    message.moduleId = 25;
    message.time = DateTime(1173362235);
    message.severity = ERROR;
    message.code = 6;
    message.text = MessageParams().append("abc").append(17).text();

    // A debug line carries no code and a text holding \x1C, which must survive the round trip.
    LogRecord debugLine = message;
    debugLine.kind = LogRecord::DebugLine;
    debugLine.debugLevel = 3;
    debugLine.code = LogRecord::noCode;
    debugLine.text = "Run\x1Cwith separator";

    for (const LogRecord& original : {message, debugLine}) {
        LogRecord decoded;
        ASSERT_TRUE(LogCommons::decodeRecord(LogCommons::encodeRecord(original), decoded));
        EXPECT_EQ(decoded.kind, original.kind);
        EXPECT_EQ(decoded.programId, 21);
        EXPECT_EQ(decoded.moduleId, 25);
        EXPECT_EQ(decoded.time, original.time);
        // Severity is decoded only for catalogue messages; a debug line decodes with 0.
        EXPECT_EQ(decoded.severity, original.kind == LogRecord::CatalogueMessage ? ERROR : 0);
        EXPECT_EQ(decoded.debugLevel, original.debugLevel);
        EXPECT_EQ(decoded.code, original.code);
        EXPECT_EQ(decoded.text, original.text);
    }
    // 12 characters: "Quorix", the field separator and "DEBUG".
    EXPECT_EQ(LogCommons::encodeRecord(debugLine).substr(0, 12), "Quorix\x1C"
                                                                 "DEBUG");
}

TEST(WireText, ParametersCannotAddFields) {
    LogRecord message;
    message.kind = LogRecord::CatalogueMessage;
    message.code = 29;
    // The \x1C in the string parameter is replaced by '?', so the wire keeps its own 8 field
    // separators and no extra field.
    message.text = MessageParams()
                       .append("disable-1\x1C"
                               "99\x1C.reply")
                       .append(3)
                       .text();
    const std::string wire = LogCommons::encodeRecord(message);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), '\x1C'), 8) << wire;
}

TEST(WireText, ForeignTextIsNoRecord) {
    LogRecord record;
    // A truncated INFO record, a foreign prefix, an empty text and a DEBUG record missing fields
    // must all be rejected.
    for (const std::string& text : {std::string("Quorix\x1CINFO\x1C"
                                                "21\x1C"),
                                    std::string("Other\x1CLOG\x1C"), std::string(""),
                                    std::string("Quorix\x1C"
                                                "DEBUG\x1C"
                                                "21")})
        EXPECT_FALSE(LogCommons::decodeRecord(text, record)) << text;
}

TEST(LogTables, NamesAndIds) {
    // Module names match regardless of case, "log" and "logger" share one id, and unknown names or
    // ids give unknownModule or "<<Unknown>>". severityName has no name past 4.
    EXPECT_EQ(LogCommons::moduleId("TORVANE"), 25);
    EXPECT_EQ(LogCommons::moduleId("log"), 2);
    EXPECT_EQ(LogCommons::moduleId("logger"), 2);
    EXPECT_EQ(LogCommons::moduleId("nothing"), LogCommons::unknownModule);
    EXPECT_EQ(LogCommons::moduleName(11), "<<Unknown>>");
    EXPECT_EQ(LogCommons::moduleName(1), "Configuration");
    EXPECT_EQ(LogCommons::programId("Torvane"), 21);
    EXPECT_EQ(LogCommons::programId("disabler"), 0);
    EXPECT_EQ(LogCommons::programName(21), "Torvane");
    EXPECT_EQ(LogCommons::severityName(4), "FATAL");
    EXPECT_EQ(LogCommons::severityName(5), "");
    EXPECT_EQ(LogCommons::parseSeverity("NOTHING"), 5);
    EXPECT_EQ(LogCommons::parseSeverity("CRITICAL"), 3);
    EXPECT_EQ(LogCommons::parseSeverity("warning"), 6);
}

} // namespace
