#pragma once

#include "LogSink.h"

namespace Quorix {

// Writes to the systemd journal, each value in a field of its own.
class JournalSink : public LogSink {
public:
    // True when a journal runs on this machine.
    static bool available();
    void write(const CoreLogEntry& entry) override;
};

} // namespace Quorix
