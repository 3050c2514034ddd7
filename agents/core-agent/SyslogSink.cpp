/*
 * Holds one syslog connection, tagged with the pid on the daemon facility, for the sink's whole
 * lifetime.
 */
#include "SyslogSink.h"

#include <syslog.h>

namespace Quorix {

SyslogSink::SyslogSink() {
    ::openlog("quorix-core-agent", LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

SyslogSink::~SyslogSink() {
    ::closelog();
}

// The line goes through "%s", so a percent sign in it is printed, not read as a format.
void SyslogSink::write(const CoreLogEntry& entry) {
    ::syslog(entry.priority, "%s", entry.syslogLine().c_str());
}

} // namespace Quorix
