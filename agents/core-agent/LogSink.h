#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Quorix {

// One line for the system log. The values are already cut to size and free of control
// characters; each goes under a fixed field name of its own.
struct CoreLogEntry {
    int priority = 6;                  // syslog priority, LOG_EMERG 0 .. LOG_DEBUG 7
    std::string message;               // MESSAGE
    std::optional<int> code;           // QUORIX_CODE; none for the agent's own lines
    std::string severity;              // QUORIX_SEVERITY: NOTICE .. FATAL
    std::string module;                // QUORIX_MODULE
    std::string program;               // QUORIX_PROGRAM
    std::string host;                  // QUORIX_HOST
    std::optional<unsigned> senderUid; // QUORIX_SENDER_UID
    std::optional<int> senderPid;      // QUORIX_SENDER_PID

    // "NAME=value" for each field that has a value, MESSAGE and PRIORITY first.
    std::vector<std::string> journalFields() const;
    // The same content in one syslog line.
    std::string syslogLine() const;
};

// Where the core agent's lines go: the journal, syslog, or a recorder in tests.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const CoreLogEntry& entry) = 0;
};

} // namespace Quorix
