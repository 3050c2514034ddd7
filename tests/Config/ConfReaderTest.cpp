/*
 * Tests the configuration reader and its tokenizer. A shared sample text is built into a fresh
 * reader for each fixture test. Typed lookups are then checked for their result codes and parsed
 * values, and reference and path handling are checked through both return values and logged
 * messages. A parameterised suite feeds broken texts and expects a named fault together with the
 * line it was found on. The remaining tests cover the 64-level nesting limit, keeping entries read
 * before a fault or a failed file read, and the token stream.
 */
#include "Config/ConfReader.h"
#include "Config/ConfTokenizer.h"
#include "File/PlatformPaths.h"
#include "Logger/LogSettings.h"

#include "support/RecordingLogger.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace Quorix;

namespace {

// Covers values of each type, malformed and overflowing time spans, references that resolve, are
// missing, are unterminated or refer to themselves, escaped and lone backslashes, nested blocks,
// and line, hash and block comments.
const char* const sample = R"(
// the monitor's settings
torvane () = "" {
    interval (Integer) = 60 { }
    flag (Bool) = TRUE { }
    on (Bool) = true { }
    ratio (Real) = 2.5x { }
    name (String) = '  Mixed Case  ' { }
    span (TimeSpan) = 'P1D2H' { }
    badspan (TimeSpan) = '1H' { }
    hugespan (TimeSpan) = 'P144115188075855872D' { }
    when (DateTime) = '2007-03-08T12:57:15Z' { }
    port (NetworkPort) = ' 1700 ' { }
}
# paths and references
base (DirName) = 'C:/data' { }
file (FileName) = '${base}x.log' { }
escaped (FileName) = "C:\\data\\\\y.log" { }
single (FileName) = 'C:\data' { }
missing (String) = '${nowhere}' { }
open (String) = '${open' { }
self (String) = 'a${self}' { }
container () = "" { child (String) = "c" { } }
/* a block comment */ lm () = "" { flex () = "" { } lum () = "" { } }
)";

// The path with each '/' made the system's separator, as the reader gives paths back.
std::string native(std::string path) {
    std::replace(path.begin(), path.end(), '/', PlatformPaths::separator());
    return path;
}

// Each test gets a new reader that logs into its own recording logger and has already built the
// sample.
class ConfReaderTest : public testing::Test {
protected:
    void SetUp() override {
        setDebugLevel(5);
        reader.buildFromText(sample, "sample.conf");
    }

    QuorixTest::RecordingLogger recording;
    ConfReader reader{recording.logger};
};

// Names are dotted paths and case-sensitive. An entry with an empty value gives NO_VALUE, and
// "TRUE" gives BAD_BOOL where "true" is found. Trailing text after 2.5 is ignored. getString with
// both flags trims and lowercases, and the port comes back trimmed.
TEST_F(ConfReaderTest, TypedLookups) {
    long interval = 0;
    EXPECT_EQ(reader.getInteger("torvane.interval", interval), ConfReader::FOUND);
    EXPECT_EQ(interval, 60);
    std::string text;
    EXPECT_EQ(reader.getString("torvane.interval", text), ConfReader::WRONG_TYPE);
    EXPECT_EQ(reader.getString("container", text), ConfReader::NO_VALUE);
    EXPECT_EQ(reader.getString("torvane.nothing", text), ConfReader::NOT_FOUND);
    EXPECT_EQ(reader.getString("Torvane.interval", text), ConfReader::NOT_FOUND);
    EXPECT_EQ(reader.getString("", text), ConfReader::NOT_FOUND);

    bool flag = false;
    EXPECT_EQ(reader.getBool("torvane.flag", flag), ConfReader::BAD_BOOL);
    EXPECT_EQ(reader.getBool("torvane.on", flag), ConfReader::FOUND);
    EXPECT_TRUE(flag);
    double ratio = 0;
    EXPECT_EQ(reader.getReal("torvane.ratio", ratio), ConfReader::FOUND);
    EXPECT_EQ(ratio, 2.5);
    EXPECT_EQ(reader.getString("torvane.name", text, true, true), ConfReader::FOUND);
    EXPECT_EQ(text, "mixed case");
    EXPECT_EQ(reader.getNetworkPort("torvane.port", text), ConfReader::FOUND);
    EXPECT_EQ(text, "1700");

    TimeSpan span;
    EXPECT_EQ(reader.getTimeSpan("torvane.span", span), ConfReader::FOUND);
    // The span is one day plus two hours: 86400 + 7200 = 93600 seconds.
    EXPECT_EQ(span.seconds(), 93600);
    EXPECT_EQ(reader.getTimeSpan("torvane.badspan", span), ConfReader::BAD_TIME);
    // The span without a leading P is refused. The huge day count is 2^57, and times 86400 seconds
    // it exceeds the 64-bit range, so it gives BAD_TIME.
    EXPECT_EQ(reader.getTimeSpan("torvane.hugespan", span), ConfReader::BAD_TIME);
    DateTime when(0);
    EXPECT_EQ(reader.getDateTime("torvane.when", when), ConfReader::FOUND);
    // The sample's UTC time as seconds since the epoch.
    EXPECT_EQ(when.seconds(), 1173358635);
}

// A DirName value comes back with a trailing separator, and a reference to it is joined directly
// to the following text.
TEST_F(ConfReaderTest, PathsAndReferences) {
    std::string path;
    EXPECT_EQ(reader.getFileName("file", path), ConfReader::FOUND);
    EXPECT_EQ(path, native("C:/data/x.log"));
    EXPECT_EQ(reader.getDirName("base", path), ConfReader::FOUND);
    EXPECT_EQ(path, native("C:/data/"));
    EXPECT_EQ(reader.getFileName("escaped", path), ConfReader::FOUND);
    EXPECT_EQ(path, native("C:/data/y.log"));
    EXPECT_EQ(reader.getFileName("single", path), ConfReader::FOUND);
    EXPECT_EQ(path, native("C:/ata")); // a lone backslash takes the next character with it

    std::string text;
    EXPECT_EQ(reader.getString("missing", text), ConfReader::NOT_FOUND);
    // An unclosed reference and a value that refers to itself both give BAD_REFERENCE, while a
    // reference to an entry that does not exist gives NOT_FOUND.
    EXPECT_EQ(reader.getString("open", text), ConfReader::BAD_REFERENCE);
    EXPECT_EQ(reader.getString("self", text), ConfReader::BAD_REFERENCE);
    // A reference takes the raw value; only a separator is added at its end.
    EXPECT_TRUE(recording.messenger->contains("ConfReader: Reference \"base\" = \"C:/data" +
                                              native("/") + "\"."));
}

// getSubObjects appends the child names in file order to what the vector already holds, and a path
// below a leaf entry does not exist.
TEST_F(ConfReaderTest, TreeAndComments) {
    std::vector<std::string> names{"kept"};
    EXPECT_EQ(reader.getSubObjects("lm", names), ConfReader::FOUND);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "flex", "lum"}));
    EXPECT_EQ(reader.getSubObjects("none", names), ConfReader::NOT_FOUND);
    EXPECT_TRUE(reader.exists("container.child"));
    EXPECT_FALSE(reader.exists("container.child.deeper"));
}

// Entries "n (Integer) = <level> {", one a line, each inside the one before.
std::string nested(int levels) {
    std::string text;
    for (int level = 1; level <= levels; ++level)
        text += "n (Integer) = " + std::to_string(level) + " {\n";
    return text;
}

// A broken text, the message it must log, and the line that the general error message must end
// with.
struct SyntaxCase {
    std::string text;
    const char* message;
    int line;
};

// Gives gtest the expected message as a readable name for a failing case.
void PrintTo(const SyntaxCase& c, std::ostream* os) {
    *os << c.message;
}

class SyntaxTest : public testing::TestWithParam<SyntaxCase> {};

// Each case must log its specific message and also a general conf-file error line ending in ",
// line N.".
TEST_P(SyntaxTest, NamesTheFaultAndLine) {
    QuorixTest::RecordingLogger recording;
    ConfReader reader(recording.logger);
    setDebugLevel(5);
    reader.buildFromText(GetParam().text, "x.conf");
    EXPECT_TRUE(recording.messenger->contains(GetParam().message));
    const std::string ending = ", line " + std::to_string(GetParam().line) + ".";
    EXPECT_TRUE(std::any_of(recording.messenger->texts.begin(), recording.messenger->texts.end(),
                            [&](const std::string& text) {
                                return text.starts_with(
                                           "ConfReader: Configuration: Error in conf file.") &&
                                       text.ends_with(ending);
                            }));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SyntaxTest,
    testing::Values(SyntaxCase{"a (Integer) = 1 { }\nb = 2 { }", "ConfReader: Missing '('.", 2},
                    SyntaxCase{"a (Integer = 1 { }", "ConfReader: Missing ')'.", 1},
                    SyntaxCase{"a (Integer) 1 { }", "ConfReader: Missing '='.", 1},
                    SyntaxCase{"\n\na (Integer) = 1 x", "ConfReader: Missing '{'.", 3},
                    SyntaxCase{nested(100000), "ConfReader: Entries nested deeper than 64 levels.",
                               65}));

// Exactly 64 nested levels read in full, the deepest value is 64, and no message at level 2 is
// recorded.
TEST(ConfReader, SixtyFourLevelsAreRead) {
    QuorixTest::RecordingLogger recording;
    ConfReader reader(recording.logger);
    reader.buildFromText(nested(64), "x.conf");
    std::string path = "n";
    for (int level = 2; level <= 64; ++level)
        path += ".n";
    long value = 0;
    EXPECT_EQ(reader.getInteger(path, value), ConfReader::FOUND);
    EXPECT_EQ(value, 64);
    EXPECT_FALSE(recording.messenger->hasMessage(2));
}

// Entries before a syntax fault stay and those after it are dropped; an unclosed block still keeps
// its completed inner entry.
TEST(ConfReader, WhatWasReadBeforeAFaultStays) {
    QuorixTest::RecordingLogger recording;
    ConfReader reader(recording.logger);
    reader.buildFromText("a (Integer) = 1 { }\nb = 2 { }\nc (Integer) = 3 { }", "x.conf");
    long value = 0;
    EXPECT_EQ(reader.getInteger("a", value), ConfReader::FOUND);
    EXPECT_EQ(reader.getInteger("c", value), ConfReader::NOT_FOUND);
    reader.buildFromText("open () = \"\" { inner (Integer) = 5 { ", "x.conf");
    EXPECT_EQ(reader.getInteger("open.inner", value), ConfReader::FOUND);
    EXPECT_EQ(value, 5);
}

// Building from a missing file leaves the tree read from the earlier file in place.
TEST(ConfReader, UnreadableFileKeepsTheOldTree) {
    QuorixTest::TempDir folder;
    std::ofstream(folder / "good.conf") << "a (Integer) = 7 { }";
    QuorixTest::RecordingLogger recording;
    ConfReader reader(recording.logger);
    long value = 0;
    EXPECT_EQ(reader.getInteger("a", value), ConfReader::NOT_FOUND);
    reader.buildFromFile(folder / "good.conf");
    reader.buildFromFile(folder / "missing.conf");
    EXPECT_EQ(reader.getInteger("a", value), ConfReader::FOUND);
    EXPECT_EQ(value, 7);
}

// Quoted strings keep their escaped quote inside one token. Line, hash and block comments each
// become a token, and a CRLF line end yields a single "\n" token.
TEST(ConfTokenizer, Tokens) {
    std::vector<std::string> texts;
    for (const auto& token : tokenizeConf("a(b)='x\\'y'{c//note\r\n} d/*z*/e #h\n\"q\"w"))
        texts.push_back(token.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"a", "(", "b", ")", "=", "'x\\'y'", "{", "c", "//note",
                                        "\n", "}", "d", "/*z*/", "e", "#h", "\n", "\"q\"", "w"}));
}

} // namespace
