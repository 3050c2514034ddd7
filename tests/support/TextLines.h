#pragma once

#include <initializer_list>
#include <string>

namespace QuorixTest {

// The lines, each ended with a line feed: the text of a request or status file.
inline std::string lines(std::initializer_list<std::string> all) {
    std::string text;
    for (const auto& line : all)
        text += line + "\n";
    return text;
}

} // namespace QuorixTest
