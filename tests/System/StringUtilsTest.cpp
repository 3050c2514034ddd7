/*
 * Tests the string helpers: wildcard matching, prefix checks at an offset, trimming that counts
 * what it cuts, splitting, in-place edits, number formatting, UTF-8 repair and the hash. Table
 * cases print their input through PrintTo when they fail.
 */
#include "System/StringUtils.h"

#include <gtest/gtest.h>

using namespace Quorix;

namespace {

struct WildcardCase {
    const char* pattern;
    const char* text;
    bool matches;
};

void PrintTo(const WildcardCase& c, std::ostream* os) {
    *os << "'" << c.pattern << "' on '" << c.text << "'";
}

class WildcardTest : public testing::TestWithParam<WildcardCase> {};

TEST_P(WildcardTest, Matches) {
    EXPECT_EQ(wildcardMatch(GetParam().pattern, GetParam().text), GetParam().matches);
}

// * takes any run, even an empty one. A ? with no star before it takes exactly one character. The
// whole text must match, and case counts. *aab on aaab needs the star retried after a false start
// at the first a.
INSTANTIATE_TEST_SUITE_P(
    Patterns, WildcardTest,
    testing::Values(WildcardCase{"*", "", true}, WildcardCase{"*", "anything", true},
                    WildcardCase{"?", "a", true}, WildcardCase{"?", "ab", false},
                    WildcardCase{"?", "", false}, WildcardCase{"**", "", false},
                    WildcardCase{"?*", "", false}, WildcardCase{"?*", "x", true},
                    WildcardCase{"a*c", "abbc", true}, WildcardCase{"a?c", "ac", false},
                    WildcardCase{"a?c", "abc", true}, WildcardCase{"*aab", "aaab", true},
                    WildcardCase{"*.mess", "torvane.mess", true},
                    WildcardCase{"*.mess", "torvane.messy", false},
                    WildcardCase{"a*b*c", "aXbYbZc", true}, WildcardCase{"a*?b", "ab", true},
                    WildcardCase{"abc", "ABC", false}, WildcardCase{"abc*", "abc", true},
                    WildcardCase{"/opt/*/bin/cad*.exe", "/opt/x/bin/cad-2.exe", true},
                    WildcardCase{"ab", "abab", false}));

TEST(StringUtils, WildcardIgnoringCase) {
    EXPECT_TRUE(wildcardMatchNoCase("C:\\APPS\\*.EXE", "c:\\apps\\cad.exe"));
    // The prefix is tested from offset 2, and only the NoCase form ignores case. An offset past
    // the end, as 5 on ab, gives false.
    EXPECT_TRUE(startsWithAtNoCase("xxHello", "hELLO", 2));
    EXPECT_FALSE(startsWithAt("xxHello", "hello", 2));
    EXPECT_FALSE(startsWithAt("ab", "b", 5));
}

TEST(StringUtils, TrimCountsWhatItRemoves) {
    std::string text = " \t\x01 value \r\n";
    // Control characters count as blank: the left side loses space, tab, \x01 and space, four in
    // all, and the right side loses space, \r and \n.
    EXPECT_EQ(trimLeft(text), 4);
    EXPECT_EQ(trimRight(text), 3);
    EXPECT_EQ(text, "value");
    std::string blank = " \x1F ";
    EXPECT_EQ(trim(blank), 3);
    EXPECT_EQ(blank, "");
}

TEST(StringUtils, SplitHead) {
    std::string text = "a,b";
    // The head is cut off with its separator. Without a separator the whole text is the head and
    // the rest becomes empty, and an empty text yields an empty head.
    EXPECT_EQ(splitHead(text, ','), "a");
    EXPECT_EQ(text, "b");
    EXPECT_EQ(splitHead(text, ','), "b");
    EXPECT_EQ(text, "");
    EXPECT_EQ(splitHead(text, ','), "");
    std::string line = "key\t=\tvalue\t=\tmore";
    // Only the first match of the separator splits the line.
    EXPECT_EQ(splitHeadAt(line, "\t=\t"), "key");
    EXPECT_EQ(line, "value\t=\tmore");
}

struct SplitCase {
    const char* text;
    std::size_t maximum;
    std::vector<std::string> parts;
};

class SplitToListTest : public testing::TestWithParam<SplitCase> {};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << "'" << c.text << "' max " << c.maximum;
}

TEST_P(SplitToListTest, Splits) {
    // Starts non-empty to show that the list is replaced, not appended to.
    std::vector<std::string> parts{"old"};
    splitToList(GetParam().text, ',', parts, GetParam().maximum);
    EXPECT_EQ(parts, GetParam().parts);
}

// Empty fields inside the text stay, but a trailing empty field is dropped, so a lone comma gives
// one field. The maximum caps the count, with the last part keeping the rest.
INSTANTIATE_TEST_SUITE_P(Texts, SplitToListTest,
                         testing::Values(SplitCase{"a,,b,", 10, {"a", "", "b"}},
                                         SplitCase{"", 10, {}}, SplitCase{",", 10, {""}},
                                         SplitCase{"a,b,c,d", 2, {"a", "b,c,d"}},
                                         SplitCase{"a,b,c", 3, {"a", "b", "c"}}));

TEST(StringUtils, SplitToIntegers) {
    std::vector<int> numbers;
    splitToIntegers("8,17,-3,x", ',', numbers, 10);
    // A field that is not a number becomes 0 rather than being skipped.
    EXPECT_EQ(numbers, (std::vector<int>{8, 17, -3, 0}));
}

TEST(StringUtils, Editing) {
    std::string quoted = "\"C:\\my dir\"";
    unquote(quoted);
    EXPECT_EQ(quoted, "C:\\my dir");
    std::string mixed = "'x\"";
    unquote(mixed);
    // Only a matching pair of outer quotes is removed.
    EXPECT_EQ(mixed, "'x\"");
    std::string path = "a/b/c";
    EXPECT_EQ(replaceChar(path, '/', '_'), 2);
    EXPECT_EQ(path, "a_b_c");
    std::string text = "a1b2c3";
    removeChars(text, "123");
    EXPECT_EQ(text, "abc");
    text = "a1b2c3";
    keepChars(text, "123");
    EXPECT_EQ(text, "123");
    padRight(text, 5, '.');
    EXPECT_EQ(text, "123..");
    EXPECT_EQ(upperCopy("Mixed"), "MIXED");
    EXPECT_EQ(lowerCopy("Mixed"), "mixed");
}

TEST(StringUtils, Numbers) {
    EXPECT_EQ(doubleToText(0.5), "0.5");
    EXPECT_EQ(doubleToText(2.0), "2");
    // At most ten significant digits: 1/3 prints ten threes, and -1.234567890123e-300 rounds to
    // 1.234567890, whose trailing zero is dropped.
    EXPECT_EQ(doubleToText(1.0 / 3), "0.3333333333");
    EXPECT_EQ(doubleToText(-1.234567890123e-300), "-1.23456789e-300");
    EXPECT_EQ(int64ToText(-9000000000LL), "-9000000000");
    EXPECT_EQ(intToText(-7), "-7");
    // Zeros after the decimal point go, and so does the point if nothing follows it; integers and
    // exponent forms are left alone.
    for (const auto& [in, out] :
         std::vector<std::pair<std::string, std::string>>{{"2.500", "2.5"},
                                                          {"3.000", "3"},
                                                          {"100", "100"},
                                                          {"1.5e10", "1.5e10"},
                                                          {"-0.50", "-0.5"}}) {
        std::string number = in;
        trimTrailingZeros(number);
        EXPECT_EQ(number, out) << in;
    }
}

TEST(StringUtils, ValidUtf8ReplacesWhatIsNot) {
    const std::string replacement = "\xEF\xBF\xBD";
    // Each byte outside a valid sequence becomes one replacement: the overlong form gives two, the
    // surrogate gives three, and the cut sequence gives two. A NUL byte is replaced too.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xC3\x87"
         "ad \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\xC3\x87"
         "ad \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"M\xFCller", "M" + replacement + "ller"},                 // Latin-1
        {"\xC0\xAF", replacement + replacement},                   // overlong '/'
        {"\xED\xA0\x80", replacement + replacement + replacement}, // a surrogate
        {"cut \xE2\x82", "cut " + replacement + replacement},
        {std::string("a\0b", 3), "a" + replacement + "b"},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(validUtf8(text), valid) << text;
}

TEST(StringUtils, HashUsesSignedBytes) {
    EXPECT_EQ(stringHash(""), 0);
    // Each byte is added to 37 times the sum so far, starting from 0: a gives 97, then 97 * 37 +
    // 98 = 3687. A byte with all bits set counts as -1.
    EXPECT_EQ(stringHash("ab"), 97 * 37 + 98);
    EXPECT_EQ(stringHash("\xff"), -1);
}

} // namespace
