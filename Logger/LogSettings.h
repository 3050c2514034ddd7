#pragma once

// Process-wide logging thresholds, set at start-up and read on every logging call.
namespace Quorix {

enum Severity { NOTICE = 0, WARNING = 1, ERROR = 2, CRITICAL = 3, FATAL = 4, SEVERITY_NONE = 5 };

enum TimeMode { TIME_OTHER = 0, TIME_LOCAL = 1, TIME_ZULU = 2 };

// A debug line passes when its level is at most this (0..5; other values are ignored).
void setDebugLevel(int level);
int debugLevel();

// A catalogue message passes when its severity is at least this (0..5, 5 drops all).
void setSeverityThreshold(int threshold);
int severityThreshold();

void setTimeMode(int mode);
int timeMode();

} // namespace Quorix
