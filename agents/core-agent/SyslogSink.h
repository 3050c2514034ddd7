#pragma once

#include "LogSink.h"

namespace Quorix {

// Writes to syslog(3), for machines without a journal; the fields go into the text.
class SyslogSink : public LogSink {
public:
    SyslogSink();
    ~SyslogSink() override;
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    void write(const CoreLogEntry& entry) override;
};

} // namespace Quorix
