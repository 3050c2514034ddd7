#pragma once

#include "Logger/LogRecord.h"

#include <string>
#include <vector>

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

struct SkippedLine {
    std::string path;
    int line = 0;
};

struct LoadResult {
    bool success = false;
    std::string errorText;
    std::vector<std::string> loaded;
    std::vector<std::string> notLoaded;
    std::vector<int> counts;          // one per loaded module
    std::vector<SkippedLine> skipped; // lines whose code is not 1 to 5 digits
};

// Loads the catalogue files LogMessages/<module key>.mess under the configuration directory
// into the process-wide catalogue, for the modules the filter names ("all", or keys such as
// 'torvane,configuration,agent'). Lines read 'code: text' with a code of 1 to 5 digits; "//"
// starts a comment line.
LoadResult loadMessages(const std::string& configurationDirectory, const std::string& filter);

// The catalogue text of a module's code.
bool lookupMessage(int moduleId, int code, std::string& text);

// What a catalogue message says: its catalogue text with the parameters put in, or, for a code
// the catalogue lacks, "(Message not found.)" and the raw parameters, as in a log line.
std::string messageText(const LogRecord& record);

} // namespace Quorix::LogCommons
