#pragma once

#include "Logger/LogRecord.h"

#include <string>

// The logging chain's tables and text forms: module, program and severity names, parameter
// substitution, the debug-log line and the wire text that travels between processes.
namespace Quorix::LogCommons {

constexpr int unknownModule = 43;
constexpr int unknownProgram = 0;

int moduleId(const std::string& key);
std::string moduleName(int id);
int programId(const std::string& key);
std::string programName(int id);

// "NOTICE" .. "FATAL" for 0..4, empty otherwise.
std::string severityName(int severity);
// The five names give their numbers, "NONE" and "NOTHING" 5, anything else 6.
int parseSeverity(const std::string& name);

// Puts the parameters into the '%' conversions of the format; a parameter of the wrong kind
// stands between backslashes, a missing one as "<?}".
std::string formatMessage(const std::string& format, const std::string& parameters);

// One debug-log line without its line end.
std::string formatLine(const LogRecord& record, bool withTime, bool textFound);

std::string encodeRecord(const LogRecord& record);
bool decodeRecord(const std::string& text, LogRecord& record);

} // namespace Quorix::LogCommons
