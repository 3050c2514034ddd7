#pragma once

#include <string>

namespace Quorix {

// Turns a record's wire text into a debug-log line and writes it. Until the log-file writer
// takes over, lines go to standard error.
class LogMessenger {
public:
    virtual ~LogMessenger() = default;
    virtual bool write(const std::string& wireText);

protected:
    virtual bool writeLine(const std::string& line);
};

} // namespace Quorix
