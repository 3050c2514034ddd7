/*
 * Turns one job line into a delay, a program and its arguments, and renders text from outside for
 * the log. parse first refuses any byte outside printable ASCII. It then takes an optional "sleep
 * N;" prefix and the program, either between double quotes or up to the first space. The remainder
 * goes to splitArguments.
 */
#include "ServerJob.h"

#include "JobInstance/ArgumentSplit.h"

#include <algorithm>

namespace Quorix {

namespace {

// Strips spaces only, since parse has already refused tabs; "  ab " gives "ab" and all-space text
// gives empty.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

} // namespace

// Each byte outside 0x20–0x7E becomes four characters with lowercase hex: ESC gives \x1b, and a
// UTF-8 byte 0xC2 gives \xc2.
std::string ServerJob::printable(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
            continue;
        }
        shown += "\\x";
        shown += digits[byte >> 4];
        shown += digits[byte & 0xF];
    }
    return shown;
}

bool ServerJob::parse(const std::string& text, unsigned maxDelaySeconds, ServerJob& job) {
    if (std::any_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F;
        }))
        return false;
    job = ServerJob{};
    std::string rest = text;
    const std::string sleep = "sleep ";
    if (rest.compare(0, sleep.size(), sleep) == 0) {
        const auto end = rest.find(';');
        if (end == std::string::npos)
            return false;
        const std::string number = trimmed(rest.substr(sleep.size(), end - sleep.size()));
        // Nine digits at most keeps stoul from throwing and the value within unsigned; "sleep
        // 900;" with maxDelaySeconds 600 gives 600, and "sleep;" fails on an empty number.
        if (number.empty() || number.size() > 9 ||
            !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        job.delaySeconds = std::min(static_cast<unsigned>(std::stoul(number)), maxDelaySeconds);
        rest = rest.substr(end + 1);
    }
    rest = trimmed(rest);
    std::string arguments;
    // "\"/opt/my tool\" -a" gives program "/opt/my tool" and arguments " -a"; an unclosed quote
    // fails.
    if (!rest.empty() && rest.front() == '"') {
        const auto close = rest.find('"', 1);
        if (close == std::string::npos)
            return false;
        job.program = rest.substr(1, close - 1);
        arguments = rest.substr(close + 1);
    } else {
        const auto space = rest.find(' ');
        job.program = rest.substr(0, space);
        arguments = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    job.arguments = splitArguments(arguments);
    // A line that is only a prefix, like "sleep 5;", leaves no program and fails.
    return !job.program.empty();
}

} // namespace Quorix
