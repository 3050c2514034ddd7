#pragma once

#include "Torvane/StatusReport.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace Quorix {

// Text from files and names other accounts chose, made safe for a terminal: control characters
// and bytes that are not valid UTF-8 become "\xNN", the C1 controls "\u00NN".
std::string displayText(std::string_view text);

// A JSON string, quotes included: control characters escaped, valid UTF-8 passed through, and
// every byte that is not part of valid UTF-8 written as "\u00NN" (read as Latin-1).
std::string jsonString(std::string_view text);

// "2 h 5 min" and the like.
std::string durationText(std::int64_t seconds);

void printStatusTable(const StatusReport& report, std::ostream& out, std::int64_t now);
void printStatusJson(const StatusReport& report, std::ostream& out);

} // namespace Quorix
