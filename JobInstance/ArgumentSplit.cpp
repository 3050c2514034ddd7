/*
 * Splits a command line into words at blanks outside quotes, keeping quoted text as written and
 * joining quoted and bare parts that touch, so ab"c d" is one word, abc d.
 */
#include "JobInstance/ArgumentSplit.h"

namespace Quorix {

std::vector<std::string> splitArguments(const std::string& commandLine) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    char quote = 0;
    for (const char c : commandLine) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                current += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            // Set even for an empty pair, so a "b c" '' gives three words: a, b c and an empty
            // one.
            inArgument = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inArgument)
                arguments.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    // An unclosed quote runs to the end of the line and still yields the last word.
    if (inArgument)
        arguments.push_back(current);
    return arguments;
}

} // namespace Quorix
