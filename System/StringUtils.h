#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Byte-string helpers used everywhere. A blank is any character with a code up to 32.
namespace Quorix {

int trimLeft(std::string& text);
int trimRight(std::string& text);
int trim(std::string& text);
std::string trimmed(std::string text);
std::string trimmedLeft(std::string text);
std::string trimmedRight(std::string text);

void toLower(std::string& text);
void toUpper(std::string& text);
std::string lowerCopy(std::string text);
std::string upperCopy(std::string text);

// Removes one pair of matching double or single quotes around the whole text.
void unquote(std::string& text);
int replaceChar(std::string& text, char from, char to);
void removeChars(std::string& text, const std::string& set);
void keepChars(std::string& text, const std::string& set);
void padRight(std::string& text, std::size_t length, char fill);

// Returns the part before the first separator and removes it and the separator from the text;
// without a separator returns the whole text and leaves it empty.
std::string splitHead(std::string& text, char separator);
std::string splitHeadAt(std::string& text, const std::string& separator);

// Every part between separators, empty ones included but none after a final separator; the
// part number maximum holds the rest of the text.
void splitToList(const std::string& text, char separator, std::vector<std::string>& parts,
                 std::size_t maximum);
void splitToIntegers(const std::string& text, char separator, std::vector<int>& numbers,
                     std::size_t maximum);
// The number when the whole text is decimal digits (no sign, no blanks) that fit; else nothing.
std::optional<std::uint64_t> digitsValue(std::string_view text);

// The length of the valid UTF-8 sequence at the position (overlong forms, surrogates and values
// above U+10FFFF are not valid), or 0.
std::size_t utf8Length(std::string_view text, std::size_t at);
// The text with each byte that is not part of valid UTF-8, and each NUL, replaced by U+FFFD, for
// databases that keep only valid UTF-8.
std::string validUtf8(std::string_view text);

bool startsWithAt(const std::string& text, const std::string& part, std::size_t position);
bool startsWithAtNoCase(const std::string& text, const std::string& part, std::size_t position);

// '*' any run of characters, '?' one character; the whole text must match, case-sensitive.
bool wildcardMatch(const std::string& pattern, const std::string& text);
bool wildcardMatchNoCase(const std::string& pattern, const std::string& text);

std::int32_t stringHash(const std::string& text);
std::string intToText(int value);
std::string int64ToText(std::int64_t value);
// "%.10g", at most 19 characters.
std::string doubleToText(double value);
// '2.500' becomes '2.5' and '3.000' becomes '3'; other texts stay as they are.
void trimTrailingZeros(std::string& number);

} // namespace Quorix
