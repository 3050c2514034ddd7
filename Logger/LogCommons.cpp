/*
 * Keeps the logging chain's name tables, its text forms and one process-wide message catalogue.
 * loadMessages builds a new catalogue from a copy of the current one and publishes it under
 * catalogueGuard. lookupMessage takes the published pointer under the same lock and searches it
 * without the lock, so a lookup sees either the old catalogue or the new one, never a half-loaded
 * one. encodeRecord and decodeRecord turn a record into separator-joined fields and back.
 * formatMessage and formatLine make the readable text of a decoded record.
 */
#include "Logger/LogCommons.h"

#include "File/FileException.h"
#include "File/FileOps.h"
#include "File/FilePlain.h"
#include "File/FileUtils.h"
#include "Logger/LogSettings.h"
#include "Logger/MessageParams.h"
#include "System/StringUtils.h"
#include "Time/TimeException.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Quorix::LogCommons {

namespace {

// key is matched without regard to case; displayName is what the name lookups return.
struct TableRow {
    int id;
    const char* displayName;
    const char* key;
};

// Ids of the shared tables; rows of programs outside this system are reserved and not listed.
const TableRow moduleTable[] = {
    {0, "Core", "core"},        {1, "Configuration", "configuration"},
    {2, "Logger", "logger"},    {4, "Time", "time"},
    {6, "IPC", "ipc"},          {21, "Agent", "agent"},
    {25, "Torvane", "torvane"},
};

const TableRow programTable[] = {
    {21, "Torvane", "torvane"},
};

// The index is the severity number, 0 to 4, for both severityName and parseSeverity.
const char* const severityNames[] = {"NOTICE", "WARNING", "ERROR", "CRITICAL", "FATAL"};

constexpr char fieldSeparator = '\x1C';
const std::string unknownName = "<<Unknown>>";

// Compares by length first, then letter by letter through tolower, on unsigned char so bytes above
// 127 stay defined; "CORE" matches "core", "cor" does not.
bool sameKey(const std::string& a, const char* b) {
    const std::string other = b;
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The first row whose key matches gives the id; unknown comes back when none does.
template <std::size_t N>
int idOfKey(const TableRow (&table)[N], const std::string& key, int unknown) {
    for (const auto& row : table)
        if (sameKey(key, row.key))
            return row.id;
    return unknown;
}

template <std::size_t N> std::string nameOfId(const TableRow (&table)[N], int id) {
    for (const auto& row : table)
        if (row.id == id)
            return row.displayName;
    return unknownName;
}

bool isParamSeparator(char c) {
    return c == MessageParams::separator || c == MessageParams::altSeparator;
}

// Every separator ends an item, empty ones included; a non-empty tail is added. Writing the
// separator as |, "sab|n5|" gives "sab" and "n5", and "sab||n5" gives "sab", "" and "n5".
std::vector<std::string> splitParameters(const std::string& parameters) {
    std::vector<std::string> items;
    std::string item;
    for (const char c : parameters) {
        if (isParamSeparator(c)) {
            items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty())
        items.push_back(item);
    return items;
}

// The result is the type letter a parameter must start with. Any other conversion gives 0, so its
// parameter is always shown between backslashes.
char expectedType(char conversion) {
    switch (conversion) {
    case 'd':
        return 'e';
    case 'f':
    case 'i':
        return 'n';
    case 'p':
        return 'p';
    case 's':
        return 's';
    default:
        return 0;
    }
}

// Only 0 to 9 are padded: 7 gives "07", 123 stays "123", and -3 stays "-3".
std::string twoDigits(int value) {
    return (value >= 0 && value < 10 ? "0" : "") + std::to_string(value);
}

// The name is padded to 8 characters plus a blank, so "NOTICE" takes 9 columns; an out-of-range
// severity gives an empty name and 9 blanks. A bad time stamp is replaced by fixed text, so the
// line is still written.
std::string firstColumn(const LogRecord& record) {
    std::string column = record.kind == LogRecord::CatalogueMessage
                             ? severityName(record.severity)
                             : "debug-" + std::to_string(record.debugLevel);
    column.resize(std::max<std::size_t>(column.size(), 8), ' ');
    column += ' ';
    try {
        column += record.time.toString(false, false, false) + ' ';
    } catch (const TimeException&) {
        column += "INVALID TIME STAMP  ";
    }
    return column;
}

// Program 21, module 4, code 7 gives "(21.04.07) ". Without a code it is "(21.04)    ", three
// characters longer after the parenthesis, so it lines up with a two-digit code.
std::string origin(const LogRecord& record) {
    std::string text = "(" + std::to_string(record.programId) + "." + twoDigits(record.moduleId);
    if (record.code == LogRecord::noCode)
        return text + ")    ";
    return text + "." + twoDigits(record.code) + ") ";
}

// Parameter values for a line whose catalogue text is missing: separators become two blanks,
// type letters are dropped.
std::string rawParameters(const std::string& parameters) {
    std::string text;
    // Set at the start and after each separator, so the type letter that opens each item is
    // dropped; with | as separator, "sab|n5" gives "ab  5".
    bool atTypeLetter = true;
    for (const char c : parameters) {
        if (atTypeLetter) {
            atTypeLetter = false;
        } else if (isParamSeparator(c)) {
            text += "  ";
            atTypeLetter = true;
        } else {
            text += c;
        }
    }
    return text;
}

std::string notFoundText(const std::string& parameters) {
    std::string text = "(Message not found.)";
    if (!parameters.empty())
        text += " Parameters: " + rawParameters(parameters);
    return text;
}

// n separators give n+1 fields, so text that ends in a separator yields a last, empty field, which
// decodeRecord counts.
std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(fieldSeparator, start)) != std::string::npos;) {
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    fields.push_back(text.substr(start));
    return fields;
}

// Stops at the first non-digit and gives 0 when no digits lead, so a malformed number reads as 0
// rather than failing.
long decimal(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

using Catalogue = std::map<std::string, std::string>;

// Guards only the pointer; a published catalogue is const and never changed, so a holder of the
// shared_ptr keeps a stable snapshot.
std::mutex catalogueGuard;
std::shared_ptr<const Catalogue> processCatalogue = std::make_shared<Catalogue>();

// Module 4, code 12 gives "4.12"; because codes pass through decimal first, "0012" and "12" share
// a key.
std::string catalogueKey(int moduleId, int code) {
    return std::to_string(moduleId) + "." + std::to_string(code);
}

// A longer code would not fit an int and could stand for another one.
bool isMessageCode(const std::string& code) {
    // At most 5 digits keeps the value at or below 99999.
    return !code.empty() && code.size() <= 5 &&
           code.find_first_not_of("0123456789") == std::string::npos;
}

// Adds the messages of one catalogue file; returns their number.
int readCatalogueFile(const std::string& path, int moduleId, Catalogue& catalogue,
                      std::vector<SkippedLine>& skipped) {
    // Open and read failures throw; loadMessages catches them and stops the whole load.
    FilePlain file(path);
    file.open(FilePlain::READ);
    int count = 0;
    // Comment and blank lines are counted too, so a skipped line's number matches the file.
    for (int lineNumber = 1; !file.atEnd(); ++lineNumber) {
        std::string line = trimmed(file.readLine());
        if (line.empty() || line.rfind("//", 0) == 0)
            continue;
        std::string code = trimmed(splitHead(line, ':'));
        if (!isMessageCode(code)) {
            skipped.push_back({path, lineNumber});
            continue;
        }
        // A later line with the same code replaces an earlier one. Entries loaded before are kept
        // unless the same code comes again.
        catalogue[catalogueKey(moduleId, static_cast<int>(decimal(code)))] = trimmed(line);
        ++count;
    }
    file.close();
    return count;
}

} // namespace

// "log" is accepted as a second key for module 2, besides "logger".
int moduleId(const std::string& key) {
    return sameKey(key, "log") ? 2 : idOfKey(moduleTable, key, unknownModule);
}

std::string moduleName(int id) {
    return nameOfId(moduleTable, id);
}

int programId(const std::string& key) {
    return idOfKey(programTable, key, unknownProgram);
}

std::string programName(int id) {
    return nameOfId(programTable, id);
}

std::string severityName(int severity) {
    return severity >= 0 && severity < 5 ? severityNames[severity] : "";
}

int parseSeverity(const std::string& name) {
    if (name == "NONE" || name == "NOTHING")
        return 5;
    for (int i = 0; i < 5; ++i)
        if (name == severityNames[i])
            return i;
    return 6;
}

// Each '%' uses up the next character and the next parameter, so "%%" is no escape. With | as
// separator and parameters "sab|n5", "%s has %i" gives "ab has 5", "%i" alone gives "\ab\", and a
// third '%' or a trailing lone '%' gives "<?}".
std::string formatMessage(const std::string& format, const std::string& parameters) {
    const std::vector<std::string> items = splitParameters(parameters);
    std::size_t next = 0;
    std::string text;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            text += format[i];
            continue;
        }
        ++i; // the conversion character is used up either way
        if (next >= items.size() || i >= format.size()) {
            text += "<?}";
            continue;
        }
        const std::string& item = items[next++];
        const char expected = expectedType(format[i]);
        // The type letter is dropped; an empty item leaves an empty value and shows as two
        // backslashes.
        const std::string value = item.empty() ? item : item.substr(1);
        if (expected != 0 && !item.empty() && item[0] == expected)
            text += value;
        else
            text += '\\' + value + '\\';
    }
    return text;
}

// Without time, the first column is the severity number, or 9 for a debug line. When a message's
// catalogue text was not found, record.text is taken as raw parameters.
std::string formatLine(const LogRecord& record, bool withTime, bool textFound) {
    std::string line;
    if (withTime)
        line = firstColumn(record);
    else
        line =
            (record.kind == LogRecord::CatalogueMessage ? std::to_string(record.severity) : "9") +
            " ";
    line += origin(record);
    if (record.kind == LogRecord::DebugLine || textFound) {
        line += record.text;
    } else {
        line += notFoundText(record.text);
    }
    return line;
}

// Writing S for the separator, a message is "QuorixSLOGS21S4S<seconds>S1S<text>S7S"; a debug line
// stops after "<text>S", with no code field.
std::string encodeRecord(const LogRecord& record) {
    const bool message = record.kind == LogRecord::CatalogueMessage;
    std::string text = "Quorix";
    for (const std::string& field :
         {std::string(message ? "LOG" : "DEBUG"), std::to_string(record.programId),
          std::to_string(record.moduleId), std::to_string(record.time.seconds()),
          std::to_string(message ? record.severity : record.debugLevel), record.text}) {
        text += fieldSeparator;
        text += field;
    }
    text += fieldSeparator;
    if (message)
        text += std::to_string(record.code) + fieldSeparator;
    return text;
}

// record is assigned only at the end, so any rejection leaves it unchanged. Numeric fields go
// through decimal, so non-digits read as 0 instead of rejecting the record.
bool decodeRecord(const std::string& text, LogRecord& record) {
    const std::vector<std::string> fields = splitFields(text);
    if (fields.size() < 2 || fields[0] != "Quorix")
        return false;
    const bool message = fields[1] == "LOG";
    if (!message && fields[1] != "DEBUG")
        return false;
    // Quorix, kind, program, module, time, severity or level, text, [code], and the empty rest
    // after the final separator.
    const std::size_t fixedFields = message ? 8 : 7;
    // A message with empty text, "QuorixSLOGS21S4S100S1SS7S", splits into 9 fields: text at 6,
    // code at 7, and an empty tail at 8.
    if (fields.size() < fixedFields)
        return false;
    LogRecord decoded;
    decoded.kind = message ? LogRecord::CatalogueMessage : LogRecord::DebugLine;
    decoded.programId = static_cast<int>(decimal(fields[2]));
    decoded.moduleId = static_cast<int>(decimal(fields[3]));
    try {
        decoded.time = DateTime(decimal(fields[4]));
    } catch (const TimeException&) {
        return false;
    }
    const int levelOrSeverity = static_cast<int>(decimal(fields[5]));
    // A separator inside the text splits it; the fields at the end are fixed, so join it again.
    const std::size_t textEnd = fields.size() - (message ? 2 : 1);
    // A text "aSb" makes a message 10 fields long; textEnd is 8, so fields 6 and 7 are joined back
    // into "aSb".
    for (std::size_t i = 6; i < textEnd; ++i) {
        if (i > 6)
            decoded.text += fieldSeparator;
        decoded.text += fields[i];
    }
    if (message) {
        decoded.severity = levelOrSeverity;
        decoded.code = static_cast<int>(decimal(fields[textEnd]));
    } else {
        decoded.debugLevel = levelOrSeverity;
    }
    // The time mode is not carried on the wire; it comes from this process's settings.
    decoded.timeMode = timeMode();
    record = decoded;
    return true;
}

LoadResult loadMessages(const std::string& configurationDirectory, const std::string& filter) {
    LoadResult result;
    const std::string folder =
        FileUtils::addTrailingSeparator(FileUtils::normalizePath(configurationDirectory)) +
        "LogMessages";
    // Work goes into a copy, so lookups during the load still see the old catalogue. Any failure
    // returns with success false, the copy is dropped, and the old catalogue stays in force.
    auto catalogue = std::make_shared<Catalogue>();
    {
        std::lock_guard<std::mutex> hold(catalogueGuard);
        *catalogue = *processCatalogue;
    }
    for (const auto& entry : FileOps::listDirectorySorted(folder, "*.mess")) {
        if (!entry.isFile)
            continue;
        const std::string key = entry.name.substr(0, entry.name.rfind('.'));
        const int id = moduleId(key);
        // A key is chosen when it appears anywhere in the filter text; unknown keys are never
        // loaded.
        if (id == unknownModule || (filter != "all" && filter.find(key) == std::string::npos)) {
            result.notLoaded.push_back(key);
            continue;
        }
        try {
            result.counts.push_back(
                readCatalogueFile(FileUtils::addTrailingSeparator(folder) + entry.name, id,
                                  *catalogue, result.skipped));
            result.loaded.push_back(key);
        } catch (const FileException& failure) {
            result.errorText = failure.codeText();
            return result;
        } catch (...) {
            result.errorText = "Unknown";
            return result;
        }
    }
    // Only a load with no failure publishes its catalogue.
    std::lock_guard<std::mutex> hold(catalogueGuard);
    processCatalogue = catalogue;
    result.success = true;
    return result;
}

// The pointer is copied under the lock and searched after it; a catalogue replaced in the meantime
// stays alive through that copy.
bool lookupMessage(int moduleId, int code, std::string& text) {
    std::shared_ptr<const Catalogue> catalogue;
    {
        std::lock_guard<std::mutex> hold(catalogueGuard);
        catalogue = processCatalogue;
    }
    const auto found = catalogue->find(catalogueKey(moduleId, code));
    if (found == catalogue->end())
        return false;
    text = found->second;
    return true;
}

std::string messageText(const LogRecord& record) {
    std::string catalogueText;
    if (lookupMessage(record.moduleId, record.code, catalogueText))
        return formatMessage(catalogueText, record.text);
    return notFoundText(record.text);
}

} // namespace Quorix::LogCommons
