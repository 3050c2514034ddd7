/*
 * Turns one CoreLogEntry into the two shapes the sinks write: a list of journal fields and a
 * single syslog line, both with the same content.
 */
#include "LogSink.h"

namespace Quorix {

std::vector<std::string> CoreLogEntry::journalFields() const {
    // MESSAGE, PRIORITY and the fixed identifier always come first, so all entries can be found
    // under one tag.
    std::vector<std::string> fields{"MESSAGE=" + message, "PRIORITY=" + std::to_string(priority),
                                    "SYSLOG_IDENTIFIER=quorix-core-agent"};
    const auto add = [&fields](const char* name, const std::string& value) {
        // An empty value adds no field at all.
        if (!value.empty())
            fields.push_back(std::string(name) + "=" + value);
    };
    if (code)
        add("QUORIX_CODE", std::to_string(*code));
    add("QUORIX_SEVERITY", severity);
    add("QUORIX_MODULE", module);
    add("QUORIX_PROGRAM", program);
    add("QUORIX_HOST", host);
    if (senderUid)
        add("QUORIX_SENDER_UID", std::to_string(*senderUid));
    if (senderPid)
        add("QUORIX_SENDER_PID", std::to_string(*senderPid));
    return fields;
}

std::string CoreLogEntry::syslogLine() const {
    // Without a code the message stands alone; e.g. severity ERROR, program p, module m, code 42,
    // host h1, uid 0, pid 77 and message "disk" give "ERROR p/m 42 on h1 (uid 0, pid 77): disk".
    if (!code)
        return message;
    std::string line =
        severity + " " + program + "/" + module + " " + std::to_string(*code) + " on " + host;
    // Uid and pid are printed only when both are known.
    if (senderUid && senderPid)
        line += " (uid " + std::to_string(*senderUid) + ", pid " + std::to_string(*senderPid) + ")";
    return line + ": " + message;
}

} // namespace Quorix
