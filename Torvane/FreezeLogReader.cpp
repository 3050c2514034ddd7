/*
 * Parses the freeze log's text files back into rows, runs and file-name parts. readFreezeLogRuns
 * walks a text line by line and hands each candidate data line to readFreezeLogRow, which uses
 * columnsOf to split it into exactly twenty ':'-separated views. The runs group those rows into
 * runs and records by the '@' header lines and the empty lines. readFreezeLogFileName splits a
 * name into base, stamp and duplicate number, and newestFreezeLogFile ranks the names of one base
 * by those parts as a tuple.
 */
#include "Torvane/FreezeLogReader.h"

#include "System/StringUtils.h"

#include <array>
#include <tuple>

namespace Quorix {

namespace {

constexpr std::size_t columnCount = 20;

using Columns = std::array<std::string_view, columnCount>;

// The line's columns, or nothing when it holds more or fewer. No allocation: it runs for every
// line of every file imported.
std::optional<Columns> columnsOf(std::string_view line) {
    Columns columns;
    std::size_t start = 0;
    for (std::size_t i = 0; i < columnCount; ++i) {
        const auto end = line.find(':', start);
        // Each of the first nineteen columns must be followed by a ':' and the twentieth must not,
        // so a line of nineteen or twenty-one columns is refused; the last column runs to the
        // line's end.
        if ((end == std::string_view::npos) != (i + 1 == columnCount))
            return std::nullopt;
        columns[i] = line.substr(start, end == std::string_view::npos ? end : end - start);
        start = end + 1;
    }
    return columns;
}

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

constexpr std::string_view title = "Quorix Freeze Log";

// The place of a file in time: date, hour, then a ".data" file before the ".temp" of the same
// hour, and a renamed duplicate "-n" after the plain name.
using FileOrder = std::tuple<std::uint64_t, std::uint64_t, int, std::uint64_t>;

bool allDigits(std::string_view text) {
    return digitsValue(text).has_value();
}

// "<8 digits>T<hour>" with an optional "-<n>".
bool isStamp(std::string_view text) {
    // Ten characters is the shortest stamp: eight digits, the 'T' at index 8 and one hour digit.
    // Example "12345678T07-2": hour "07" before the dash, "2" after it.
    if (text.size() < 10 || text[8] != 'T' || !allDigits(text.substr(0, 8)))
        return false;
    const std::string_view rest = text.substr(9);
    const auto dash = rest.find('-');
    return allDigits(rest.substr(0, dash)) &&
           (dash == std::string_view::npos || allDigits(rest.substr(dash + 1)));
}

} // namespace

std::optional<FreezeLogRow> readFreezeLogRow(std::string_view line) {
    line = withoutLineEnd(line);
    // '#' and '@' lines are comments and headers; they never become rows, even when they hold
    // twenty columns.
    if (line.empty() || line.front() == '#' || line.front() == '@')
        return std::nullopt;
    const auto columns = columnsOf(line);
    if (!columns)
        return std::nullopt;
    FreezeLogRow row;
    // Pointers in the file's column order, so the i-th column lands in its field without naming
    // each one.
    std::string* const fields[columnCount] = {&row.rule,      &row.application, &row.user,
                                              &row.pid,       &row.executable,  &row.licenseManager,
                                              &row.product,   &row.feature,     &row.featureVersion,
                                              &row.triggered, &row.keyboard,    &row.mouse,
                                              &row.cpu,       &row.io,          &row.weight,
                                              &row.idleTime,  &row.priority,    &row.disable,
                                              &row.type,      &row.method};
    for (std::size_t i = 0; i < columnCount; ++i)
        fields[i]->assign((*columns)[i]);
    if (row.method == " ")
        row.method.clear();
    return row;
}

std::vector<FreezeLogRun> readFreezeLogRuns(std::string_view text,
                                            std::vector<std::size_t>* malformedLines) {
    std::vector<FreezeLogRun> runs;
    std::size_t record = 0;
    bool inRecord = false;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = withoutLineEnd(text.substr(start, end - start));
        start = end + 1;
        ++number;
        // Only "log-time" opens a new run; other header names join the current run, or create the
        // first one, without resetting its record count.
        if (line.starts_with("@")) {
            const auto equals = line.find('=');
            const std::string name(
                line.substr(1, equals == std::string_view::npos ? equals : equals - 1));
            if (name == "log-time" || runs.empty()) {
                runs.emplace_back();
                record = 0;
                inRecord = false;
            }
            if (name == "log-time")
                runs.back().headerLine = number;
            runs.back().header[name] = equals == std::string_view::npos
                                           ? std::string()
                                           : std::string(line.substr(equals + 1));
        } else if (auto row = readFreezeLogRow(line)) {
            if (runs.empty())
                runs.emplace_back();
            runs.back().rows.push_back(std::move(*row));
            runs.back().places.push_back({number, record});
            inRecord = true;
        } else if (line.empty()) {
            if (inRecord)
                ++record;
            inRecord = false;
        } else if (inRecord && line.starts_with("#") && !line.starts_with("# rule=")) {
            std::string& decision = runs.back().decisions[record];
            decision += (decision.empty() ? "" : "\n");
            decision += line.substr(line.starts_with("# ") ? 2 : 1);
        } else if (malformedLines && line.front() != '#' && line != title) {
            malformedLines->push_back(number);
        }
    }
    return runs;
}

std::optional<FreezeLogFileName> readFreezeLogFileName(std::string_view name) {
    FreezeLogFileName parts;
    if (name.ends_with(".temp"))
        parts.open = true;
    else if (!name.ends_with(".data"))
        return std::nullopt;
    // Both suffixes are five characters long.
    name.remove_suffix(5);
    auto dash = name.rfind('-');
    // Scans dashes from the right until the tail after one is a stamp, so the base may hold
    // dashes: "a-b-12345678T07-2" passes the dash before "2" and stops before "12345678", giving
    // base "a-b". The dash test keeps dash - 1 from wrapping at position 0.
    while (dash != std::string_view::npos && !isStamp(name.substr(dash + 1)))
        dash = dash ? name.rfind('-', dash - 1) : std::string_view::npos;
    // A stamp at the start of the name would leave an empty base, which is refused.
    if (dash == std::string_view::npos || dash == 0)
        return std::nullopt;
    parts.base = std::string(name.substr(0, dash));
    std::string_view stamp = name.substr(dash + 1);
    // isStamp has already proven these eight characters digits, so the dereference holds.
    parts.date = *digitsValue(stamp.substr(0, 8));
    stamp.remove_prefix(9);
    const auto duplicate = stamp.find('-');
    const auto hour = digitsValue(stamp.substr(0, duplicate));
    if (!hour || *hour > 23)
        return std::nullopt;
    parts.hour = *hour;
    if (duplicate != std::string_view::npos) {
        // Only ".data" names carry a duplicate number; an open file with one is refused.
        if (parts.open)
            return std::nullopt;
        const auto number = digitsValue(stamp.substr(duplicate + 1));
        if (!number)
            return std::nullopt;
        // Adding one keeps 0 for the plain name, so even "-0" ranks after it; "-2" gives 3.
        parts.duplicate = *number + 1;
    }
    return parts;
}

std::string newestFreezeLogFile(const std::vector<std::string>& names, const std::string& base) {
    std::string newest;
    std::optional<FileOrder> newestOrder;
    for (const std::string& name : names) {
        const auto parts = readFreezeLogFileName(name);
        if (!parts || parts->base != base)
            continue;
        // Tuples compare left to right: at the same date and hour, ".temp" (1) beats any ".data"
        // (0) whatever its duplicate number.
        const FileOrder order{parts->date, parts->hour, parts->open ? 1 : 0, parts->duplicate};
        // Only a strictly greater order replaces the current one, so of names with equal parts the
        // first in the list is kept.
        if (!newestOrder || order > *newestOrder) {
            newestOrder = order;
            newest = name;
        }
    }
    return newest;
}

} // namespace Quorix
