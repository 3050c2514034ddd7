#pragma once

#include <string>
#include <vector>

namespace Quorix {

struct ConfToken {
    std::string text;
    std::size_t offset = 0; // where it starts in the text
    bool isComment = false;
};

// Cuts configuration text into tokens: the operators '=', '(', ')', '{', '}' and newline,
// quoted strings (quotes kept, a backslash protecting the next character), comments ("//" and
// '#' to the line's end, "/*" to "*/") and every other run of characters up to white space.
std::vector<ConfToken> tokenizeConf(const std::string& text);

} // namespace Quorix
