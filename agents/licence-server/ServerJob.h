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

    // False for a control character, a prefix whose N is not a plain number, or no program.
    // A delay above maxDelaySeconds is cut to it.
    static bool parse(const std::string& text, unsigned maxDelaySeconds, ServerJob& job);
};

} // namespace Quorix
