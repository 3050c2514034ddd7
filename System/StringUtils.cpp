/*
 * Byte-string helpers for trimming, case mapping, splitting, wildcard matching, hashing, number
 * formatting and UTF-8 repair. Most helpers come in pairs: one changes a string in place, and the
 * other takes a copy by value, runs the in-place version on it and returns it. wildcardMatch
 * settles easy patterns and the literal prefix itself and hands the rest to matchSimplified. It
 * first passes the pattern through simplifyPattern only when a '*' is directly followed by '*' or
 * '?'. validUtf8 walks the text and asks utf8Length about each byte of 0x80 or above.
 */
#include "System/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace Quorix {

namespace {

bool isBlank(char c) {
    // Control characters and the space count as blank; the unsigned cast keeps bytes of 0x80 and
    // above from being blank.
    return static_cast<unsigned char>(c) <= 32;
}

char lowerChar(char c) {
    // The cast to unsigned char is needed because std::tolower and std::toupper are undefined for
    // negative values other than EOF.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
char upperChar(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Drops a '*' or '?' that follows a kept '*'; a '*' directly after a '?' keeps the '?' as the
// character the next one is compared with, so "?*" stays.
std::string simplifyPattern(const std::string& pattern) {
    std::string simple;
    // Holds the character that a following '*' or '?' is checked against; for example "a**b"
    // becomes "a*b".
    char remembered = 0;
    for (const char c : pattern) {
        if ((c == '*' || c == '?') && remembered == '*')
            continue;
        simple += c;
        if (!(c == '*' && remembered == '?'))
            remembered = c;
    }
    return simple;
}

// '*' takes any run of characters: on a mismatch it takes one more and the rest is tried again.
// A '*' followed by a plain character goes straight to that character's next occurrence.
bool matchSimplified(std::string_view simple, std::string_view text) {
    std::size_t p = 0, t = 0;
    // star is the pattern position of the last '*' seen and resume is the text position where that
    // '*' currently ends; a mismatch retries from resume + 1.
    std::size_t star = std::string_view::npos, resume = 0;
    // When the pattern character after the '*' is a literal, t jumps straight to its next
    // occurrence. If there is none, no later try can match, so the caller fails at once.
    const auto skipToLiteral = [&]() {
        if (p >= simple.size() || simple[p] == '?' || simple[p] == '*')
            return true;
        const auto next = text.find(simple[p], t);
        if (next == std::string_view::npos)
            return false;
        t = resume = next;
        return true;
    };
    while (t < text.size()) {
        if (p < simple.size() && simple[p] == '*') {
            // Example: pattern "a*c" against "abc". The 'a' matches, the '*' is taken here and
            // skipToLiteral moves t to the 'c' at index 2. The 'c' then matches and the pattern
            // ends with the text.
            star = p++;
            resume = t;
            if (!skipToLiteral())
                return false;
        } else if (p < simple.size() && (simple[p] == '?' || simple[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            // Backtracks: the '*' swallows one more character and the pattern restarts just after
            // it.
            t = ++resume;
            if (!skipToLiteral())
                return false;
        } else {
            return false;
        }
    }
    // Stars left at the end match the empty rest of the text.
    while (p < simple.size() && simple[p] == '*')
        ++p;
    return p == simple.size();
}

} // namespace

int trimLeft(std::string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    const int removed = static_cast<int>(first - text.begin());
    text.erase(text.begin(), first);
    return removed;
}

int trimRight(std::string& text) {
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isBlank);
    // last.base() points one past the last non-blank character; for an all-blank text it is
    // begin(), so everything is erased.
    const int removed = static_cast<int>(last - text.rbegin());
    text.erase(last.base(), text.end());
    return removed;
}

int trim(std::string& text) {
    // trimRight runs first, so an all-blank text is removed by it alone; "   " gives 3 + 0.
    return trimRight(text) + trimLeft(text);
}

std::string trimmed(std::string text) {
    trim(text);
    return text;
}

std::string trimmedLeft(std::string text) {
    trimLeft(text);
    return text;
}

std::string trimmedRight(std::string text) {
    trimRight(text);
    return text;
}

void toLower(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(), lowerChar);
}
void toUpper(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(), upperChar);
}

std::string lowerCopy(std::string text) {
    toLower(text);
    return text;
}

std::string upperCopy(std::string text) {
    toUpper(text);
    return text;
}

void unquote(std::string& text) {
    // The size check stops a lone quote character from counting as both ends.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front())
        text = text.substr(1, text.size() - 2);
}

int replaceChar(std::string& text, char from, char to) {
    int count = 0;
    for (char& c : text) {
        if (c == from) {
            c = to;
            ++count;
        }
    }
    return count;
}

void removeChars(std::string& text, const std::string& set) {
    std::erase_if(text, [&](char c) { return set.find(c) != std::string::npos; });
}

void keepChars(std::string& text, const std::string& set) {
    std::erase_if(text, [&](char c) { return set.find(c) == std::string::npos; });
}

void padRight(std::string& text, std::size_t length, char fill) {
    if (text.size() < length)
        text.append(length - text.size(), fill);
}

std::string splitHeadAt(std::string& text, const std::string& separator) {
    // An empty separator counts as not found, so the whole text is returned and text is left
    // empty.
    const auto found = separator.empty() ? std::string::npos : text.find(separator);
    std::string head;
    if (found == std::string::npos) {
        head.swap(text);
    } else {
        head = text.substr(0, found);
        text.erase(0, found + separator.size());
    }
    return head;
}

std::string splitHead(std::string& text, char separator) {
    return splitHeadAt(text, std::string(1, separator));
}

void splitToList(const std::string& text, char separator, std::vector<std::string>& parts,
                 std::size_t maximum) {
    parts.clear();
    std::size_t start = 0;
    // The loop ends once start reaches the end, so "a," gives only "a" and an empty text gives no
    // parts.
    while (start < text.size()) {
        const auto found = text.find(separator, start);
        // A maximum of 0 means no limit. With maximum 2, "a,b,c" gives "a" and then "b,c", because
        // the second part is taken whole once parts.size() + 1 reaches 2.
        if (found == std::string::npos || (maximum > 0 && parts.size() + 1 >= maximum)) {
            parts.push_back(text.substr(start));
            return;
        }
        parts.push_back(text.substr(start, found - start));
        start = found + 1;
    }
}

void splitToIntegers(const std::string& text, char separator, std::vector<int>& numbers,
                     std::size_t maximum) {
    std::vector<std::string> parts;
    splitToList(text, separator, parts, maximum);
    numbers.clear();
    for (const auto& part : parts)
        numbers.push_back(static_cast<int>(std::strtol(part.c_str(), nullptr, 10)));
}

bool startsWithAt(const std::string& text, const std::string& part, std::size_t position) {
    // compare would throw std::out_of_range for a position past the end, hence the check; a text
    // shorter than position + part.size() compares unequal.
    return position <= text.size() && text.compare(position, part.size(), part) == 0;
}

bool startsWithAtNoCase(const std::string& text, const std::string& part, std::size_t position) {
    // Lowercases copies of both strings, so each call allocates.
    return startsWithAt(lowerCopy(text), lowerCopy(part), position);
}

bool wildcardMatch(const std::string& pattern, const std::string& text) {
    if (pattern.size() == 1 && pattern[0] == '*')
        return true;
    if (pattern.size() == 1 && pattern[0] == '?')
        return text.size() == 1;
    // Past the single-character patterns, an empty text never matches.
    if (text.empty())
        return false;
    if (pattern.size() == 2 && pattern[0] == '?' && pattern[1] == '*')
        return true;
    // Plain loops: this runs for every process and pattern of a run.
    std::size_t firstWildcard = 0;
    while (firstWildcard < pattern.size() && pattern[firstWildcard] != '*' &&
           pattern[firstWildcard] != '?')
        ++firstWildcard;
    if (firstWildcard == pattern.size())
        return pattern == text;
    // The literal start must stand at the start of the text: most texts fail here.
    if (text.compare(0, firstWildcard, pattern, 0, firstWildcard) != 0)
        return false;
    // Most patterns are simple already; making the simple form costs an allocation.
    bool simple = true;
    // Looks only from the first wildcard on, since the literal prefix cannot hold a "**" or "*?".
    for (std::size_t i = firstWildcard; i + 1 < pattern.size() && simple; ++i)
        simple = !(pattern[i] == '*' && (pattern[i + 1] == '*' || pattern[i + 1] == '?'));
    if (simple)
        return matchSimplified(pattern, text);
    // matchSimplified gets the whole pattern including the literal prefix, which it compares
    // again.
    return matchSimplified(simplifyPattern(pattern), text);
}

bool wildcardMatchNoCase(const std::string& pattern, const std::string& text) {
    return wildcardMatch(lowerCopy(pattern), lowerCopy(text));
}

std::int32_t stringHash(const std::string& text) {
    // Unsigned arithmetic makes the multiply-and-add wrap instead of overflowing; each byte is
    // sign-extended, so bytes of 0x80 and above add negative values. Example: "ab" gives 97 * 37 +
    // 98 = 3687.
    std::uint32_t hash = 0;
    for (const char c : text)
        hash = hash * 37u +
               static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    return static_cast<std::int32_t>(hash);
}

std::string intToText(int value) {
    return std::to_string(value);
}

std::string int64ToText(std::int64_t value) {
    return std::to_string(value);
}

std::string doubleToText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    // "%.10g" keeps ten significant digits; the substr caps the text at 19 characters.
    return std::string(text).substr(0, 19);
}

void trimTrailingZeros(std::string& number) {
    // Only texts made of digits, '.' and '-' are touched, so "1e10" or "abc" stay as they are.
    if (number.find_first_not_of("0123456789.-") != std::string::npos)
        return;
    if (number.find('.') == std::string::npos)
        return;
    // With a '.' present this search at least finds the '.', so lastKept + 1 is a valid position.
    // In "2.500" it finds the '5' and the erase leaves "2.5".
    const auto lastKept = number.find_last_not_of('0');
    number.erase(lastKept + 1);
    if (!number.empty() && number.back() == '.')
        number.pop_back();
}

std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads text[at] unchecked, so at must be below text.size().
    const unsigned char first = byte(at);
    std::size_t length = 0;
    unsigned value = 0;
    unsigned minimum = 0;
    // 0xC0 and 0xC1 are left out because they only start overlong two-byte forms.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2, value = first & 0x1F, minimum = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3, value = first & 0x0F, minimum = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4, value = first & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not valid.
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        // Each continuation byte must have the form 10xxxxxx.
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    // Examples: E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 is the surrogate
    // 0xD800; F4 90 80 80 is 0x110000, above the limit.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

std::string validUtf8(std::string_view text) {
    std::string valid;
    // Replacements take three bytes each, so the result is at least as long as the input.
    valid.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte != 0 && byte < 0x80) {
            valid += text[i++];
        } else if (const std::size_t length = byte ? utf8Length(text, i) : 0; length) {
            valid.append(text.substr(i, length));
            i += length;
        } else {
            // U+FFFD in UTF-8. Each bad byte gets its own replacement, so a three-byte sequence
            // cut after two bytes gives two.
            valid += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return valid;
}

std::optional<std::uint64_t> digitsValue(std::string_view text) {
    std::uint64_t value = 0;
    // from_chars into an unsigned type accepts no sign or blanks and reports result_out_of_range
    // on overflow.
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing characters, so "12a" gives nothing.
    if (text.empty() || failure != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace Quorix
