#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorix {

// One data row of a freeze-log file, its twenty columns as written: a ':' inside a value was
// written as '_' and stays so.
struct FreezeLogRow {
    std::string rule;
    std::string application;
    std::string user;
    std::string pid;
    std::string executable;
    std::string licenseManager;
    std::string product;
    std::string feature;
    std::string featureVersion;
    std::string triggered;
    std::string keyboard;
    std::string mouse;
    std::string cpu;
    std::string io;
    std::string weight;
    std::string idleTime;
    std::string priority;
    std::string disable;
    std::string type;
    std::string method; // empty where the file holds the single blank of an empty method
};

// A run: its header lines "@name=value" by name, and its rows in file order.
struct FreezeLogRun {
    std::map<std::string, std::string> header;
    std::vector<FreezeLogRow> rows;
};

// A data line (its line end may still be on it), or nothing for a title, header, comment,
// empty or malformed line.
std::optional<FreezeLogRow> readFreezeLogRow(std::string_view line);

// The runs of a file's text in file order; each "@log-time=" line starts one. Rows before the
// first header (a run that began in the previous hour's file, or a text that starts in the
// middle of a file) make a run with an empty header.
std::vector<FreezeLogRun> readFreezeLogRuns(std::string_view text);

// Of the names of a freeze log's files ("<base>-<UTC date>T<hour>" and ".temp", or ".data"
// with an optional "-<n>" before it), the one written last; empty when none fits.
std::string newestFreezeLogFile(const std::vector<std::string>& names, const std::string& base);

} // namespace Quorix
