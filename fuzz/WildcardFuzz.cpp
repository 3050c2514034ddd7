#include "FuzzSupport.h"

#include "System/StringUtils.h"

#include <vector>

using namespace Quorix;
using FuzzSupport::require;

namespace {

// The textbook matcher, for patterns in which no '*' is followed by a wildcard: the forms
// "**" and "*?" are read as "*" on purpose and are left out of the comparison.
bool referenceMatch(const std::string& pattern, const std::string& text) {
    std::vector<bool> row(text.size() + 1, false);
    row[0] = true;
    for (const char p : pattern) {
        std::vector<bool> next(text.size() + 1, false);
        if (p == '*')
            next[0] = row[0];
        for (std::size_t t = 1; t <= text.size(); ++t)
            next[t] =
                p == '*' ? next[t - 1] || row[t] : row[t - 1] && (p == '?' || p == text[t - 1]);
        row = std::move(next);
    }
    return row[text.size()];
}

bool starFollowedByWildcard(const std::string& pattern) {
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i)
        if (pattern[i] == '*' && (pattern[i + 1] == '*' || pattern[i + 1] == '?'))
            return true;
    return false;
}

} // namespace

// The input is a pattern, then after a NUL the text. Only "*" matches an empty text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [pattern, text] = FuzzSupport::splitAtNul(FuzzSupport::text(data, size));
    const bool matches = wildcardMatch(pattern, text);
    if (text.empty()) {
        require(matches == (pattern == "*"));
        return 0;
    }
    if (!starFollowedByWildcard(pattern))
        require(matches == referenceMatch(pattern, text));
    if (matches) {
        require(wildcardMatchNoCase(pattern, text));
        require(wildcardMatch("*" + pattern, "x" + text));
        require(wildcardMatch(pattern + "*", text + "y"));
    }
    if (text.find_first_of("*?") == std::string::npos) {
        require(wildcardMatch(text, text));
        require(wildcardMatch(std::string(text.size(), '?'), text));
        require(wildcardMatch("?*", text));
        require(!wildcardMatch(text + "?", text));
    }
    return 0;
}
