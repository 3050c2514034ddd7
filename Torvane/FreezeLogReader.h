#pragma once

#include <cstdint>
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

// Where a row stands in its text: its line, counted from 1, and its record: the rows that one
// commit wrote, counted from 0 in the run. An empty line ends a record.
struct FreezeLogPlace {
    std::size_t line = 0;
    std::size_t record = 0;
};

// A run: its header lines "@name=value" by name, its rows in file order with their places, and
// the decision texts of its records by record number: the comment lines after a record's rows
// other than their comment form (written at debug level 1 and above), each without its "# ",
// joined with line feeds.
struct FreezeLogRun {
    std::map<std::string, std::string> header;
    std::size_t headerLine = 0; // of "@log-time=", 0 for rows before any header
    std::vector<FreezeLogRow> rows;
    std::vector<FreezeLogPlace> places;
    std::map<std::size_t, std::string> decisions;
};

// The parts of a freeze-log file's name "<base>-<UTC date>T<hour>" with ".temp" (open), or
// ".data" with an optional "-<n>" before it (duplicate n + 1, else 0).
struct FreezeLogFileName {
    std::string base;
    std::uint64_t date = 0;
    std::uint64_t hour = 0;
    bool open = false;
    std::uint64_t duplicate = 0;
};

// A data line (its line end may still be on it), or nothing for a title, header, comment,
// empty or malformed line.
std::optional<FreezeLogRow> readFreezeLogRow(std::string_view line);

// The runs of a file's text in file order; each "@log-time=" line starts one. Rows before the
// first header (a run that began in the previous hour's file, or a text that starts in the
// middle of a file) make a run with an empty header. The numbers of lines that are neither rows
// nor title, header, comment or empty lines go to malformedLines when given.
std::vector<FreezeLogRun> readFreezeLogRuns(std::string_view text,
                                            std::vector<std::size_t>* malformedLines = nullptr);

std::optional<FreezeLogFileName> readFreezeLogFileName(std::string_view name);

// Of the names of a freeze log's files ("<base>-<UTC date>T<hour>" and ".temp", or ".data"
// with an optional "-<n>" before it), the one written last; empty when none fits.
std::string newestFreezeLogFile(const std::vector<std::string>& names, const std::string& base);

} // namespace Quorix
