#include "Logger/LogMessenger.h"

#include "Logger/LogCommons.h"
#include "Time/TimeException.h"

#include <cstdio>

namespace Quorix {

bool LogMessenger::write(const std::string& wireText) {
    LogRecord record;
    if (!LogCommons::decodeRecord(wireText, record))
        return false;
    try {
        return writeLine(LogCommons::formatLine(record, true, false));
    } catch (TimeException& failure) {
        failure.addLocation(QUORIX_HERE);
        return writeLine(failure.fullText());
    }
}

bool LogMessenger::writeLine(const std::string& line) {
    return std::fprintf(stderr, "%s\n", line.c_str()) >= 0;
}

} // namespace Quorix
