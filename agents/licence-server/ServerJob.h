#pragma once

#include <string>
#include <vector>

namespace Quorix {

// A job as the licence server received it: an optional "sleep N;" prefix, the program (in
// double quotes when it holds blanks) and its arguments, split without any shell.
struct ServerJob {
    unsigned delaySeconds = 0;
    std::string program;
    std::vector<std::string> arguments;

    // False for a byte outside printable ASCII, a prefix whose N is not a plain number, or no
    // program. A delay above maxDelaySeconds is cut to it.
    static bool parse(const std::string& text, unsigned maxDelaySeconds, ServerJob& job);
    // Text from outside as a log line shows it: every byte outside printable ASCII as \xHH, so
    // that no control character, C1 ones in UTF-8 among them, forges a line or a terminal
    // sequence.
    static std::string printable(const std::string& text);
};

} // namespace Quorix
