#pragma once

#include "Time/DateTime.h"

#include <string>

namespace Quorix {

struct LogRecord {
    static constexpr int noCode = 99999;

    enum Kind : unsigned char { DebugLine = 0, CatalogueMessage = 1 };

    Kind kind = DebugLine;
    int programId = 0;
    int moduleId = 0;
    DateTime time{0};
    int timeMode = 0;
    int severity = 0;   // catalogue message only
    int debugLevel = 0; // debug line only
    int code = noCode;  // catalogue message only
    std::string text;   // debug text, or the parameter list of a catalogue message
};

} // namespace Quorix
