#pragma once

#include "Logger/LoggerAgent.h"

#include <string>

namespace Quorix {

// Turns a record's wire text into a debug-log line, with the catalogue text of a message when
// the catalogue has it, and gives it to its log-file writer.
class LogMessenger {
public:
    LogMessenger();
    virtual ~LogMessenger() = default;
    LogMessenger(const LogMessenger&) = delete;
    LogMessenger& operator=(const LogMessenger&) = delete;

    virtual bool write(const std::string& wireText);

    LoggerAgent& agent() { return agent_; }

private:
    LoggerAgent agent_;
};

} // namespace Quorix
