/*
 * Parses text read from Linux /proc files into optional values. Each function takes the file's
 * text and returns nullopt when a field is missing, malformed, negative or out of range, instead
 * of throwing. Stat fields are counted after the last ')', so a command name containing blanks or
 * parentheses cannot shift them. Counters go through one strict decimal parser and an
 * overflow-checked sum.
 */
#include "Process/ProcText.h"

#include <charconv>
#include <limits>
#include <sstream>

namespace Quorix::ProcText {

namespace {

// A counter or id as the kernel writes it: decimal digits only, the whole text, no overflow.
std::optional<std::int64_t> number(const std::string& text) {
    // from_chars would accept a leading minus sign, so it is refused here.
    if (text.empty() || text.front() == '-')
        return std::nullopt;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Overflow gives an error, and trailing text such as "12kB" stops early; both give nullopt.
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> sum(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    // Both values must be present, and the test avoids overflow before adding.
    if (!a || !b || *a > std::numeric_limits<std::int64_t>::max() - *b)
        return std::nullopt;
    return *a + *b;
}

// The value after "KEY" at the start of a line, up to the next blank or line end.
std::optional<std::string> lineValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    // The first line starting with the key decides; if it has no value, no later line is tried.
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::istringstream fields(line.substr(key.size()));
        std::string value;
        if (fields >> value)
            return value;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// Field number `wanted` (counted from 1, at least 3) of /proc/PID/stat, counted after the
// command name.
static std::optional<std::string> statFieldText(const std::string& statText, int wanted) {
    // The last ')' is used because the command name itself may contain ')'.
    const auto nameEnd = statText.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    std::istringstream fields(statText.substr(nameEnd + 1));
    std::string field;
    // Field 3 is the first token after ')'; asking for field 4 reads two tokens.
    for (int index = 3; index <= wanted; ++index)
        if (!(fields >> field))
            return std::nullopt;
    return field;
}

static std::optional<std::int64_t> statField(const std::string& statText, int wanted) {
    const auto field = statFieldText(statText, wanted);
    return field ? number(*field) : std::nullopt;
}

std::optional<char> state(const std::string& statText) {
    const auto field = statFieldText(statText, 3);
    // The state must be exactly one character, such as 'R'.
    if (!field || field->size() != 1)
        return std::nullopt;
    return field->front();
}

std::optional<int> parentId(const std::string& statText) {
    const auto field = statField(statText, 4);
    if (!field || *field < 0 || *field > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*field);
}

std::optional<std::int64_t> startTicks(const std::string& statText) {
    return statField(statText, 22);
}

std::optional<std::int64_t> cpuTicks(const std::string& statText) {
    // Fields 14 and 15 of proc stat are the user and system times, in clock ticks.
    return sum(statField(statText, 14), statField(statText, 15));
}

std::optional<std::int64_t> ioBytes(const std::string& ioText) {
    const auto read = lineValue(ioText, "rchar:");
    const auto written = lineValue(ioText, "wchar:");
    // Both rchar and wchar must parse, or the total is nullopt.
    return sum(read ? number(*read) : std::nullopt, written ? number(*written) : std::nullopt);
}

std::optional<unsigned> realUid(const std::string& statusText) {
    // The first of the Uid line's values is the real uid.
    const auto value = lineValue(statusText, "Uid:");
    if (!value)
        return std::nullopt;
    const auto uid = number(*value);
    if (!uid || *uid > std::numeric_limits<unsigned>::max())
        return std::nullopt;
    return static_cast<unsigned>(*uid);
}

std::optional<std::int64_t> bootTime(const std::string& procStatText) {
    // The key includes the trailing blank.
    const auto value = lineValue(procStatText, "btime ");
    return value ? number(*value) : std::nullopt;
}

std::optional<std::string> environmentValue(const std::string& environText,
                                            const std::string& name) {
    const std::string prefix = name + "=";
    std::size_t start = 0;
    // Entries are separated by NUL; an entry with no NUL after it is not examined.
    while (start < environText.size()) {
        const std::size_t end = environText.find('\0', start);
        if (end == std::string::npos)
            return std::nullopt;
        // Matching on name plus "=" keeps "PATH" from matching "PATHX=".
        if (environText.compare(start, prefix.size(), prefix) == 0)
            return environText.substr(start + prefix.size(), end - start - prefix.size());
        start = end + 1;
    }
    return std::nullopt;
}

std::string executableOfLink(const std::string& linkTarget) {
    const std::string deleted = " (deleted)";
    // The kernel appends " (deleted)" to the exe link once the binary has been removed. A target
    // that is exactly that text is returned as it is.
    if (linkTarget.size() > deleted.size() &&
        linkTarget.compare(linkTarget.size() - deleted.size(), deleted.size(), deleted) == 0)
        return linkTarget.substr(0, linkTarget.size() - deleted.size());
    return linkTarget;
}

} // namespace Quorix::ProcText
