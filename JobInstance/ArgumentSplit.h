#pragma once

#include <string>
#include <vector>

namespace Quorix {

// Splits a command line into its arguments at blanks outside double or single quotes and
// removes the quotes; nothing else is interpreted (no shell, no wildcards, no variables).
std::vector<std::string> splitArguments(const std::string& commandLine);

} // namespace Quorix
