/*
 * Reads the fuzz text as a freeze log and checks that the reader's results agree with one another
 * and with the text. Each run keeps one place per row, and places lie after the run's header, in
 * rising line order with records that never go back. A row re-read from its own line alone gives
 * the same rule and method, and every line reported malformed fails when read alone. If the first
 * line parses as a log file name, writing its parts back with fileName gives the same parts.
 */
#include "FuzzSupport.h"

#include "Torvane/FreezeLogReader.h"

#include <cinttypes>
#include <cstdio>

using namespace Quorix;
using FuzzSupport::require;

namespace {

// Rebuilds a name as base, "-", the date zero-padded to eight digits, "T", the hour, "-" with
// duplicate minus one when duplicate is non-zero, then ".temp" if open or ".data"; base "x", date
// 7, hour 3, duplicate 2, closed gives "x-00000007T3-1.data".
std::string fileName(const FreezeLogFileName& parts) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "-%08" PRIu64 "T%" PRIu64, parts.date, parts.hour);
    std::string name = parts.base + stamp;
    if (parts.duplicate)
        name += "-" + std::to_string(parts.duplicate - 1);
    return name + (parts.open ? ".temp" : ".data");
}

// The views point into text, so it must outlive them; "a\n\nb" gives "a", "" and "b", a final line
// feed adds no empty line, and empty text gives none.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = FuzzSupport::text(data, size);
    const std::vector<std::string_view> lines = linesOf(text);
    std::vector<std::size_t> malformed;
    const auto runs = readFreezeLogRuns(text, &malformed);

    // Each row stands on the line its place names and reads the same alone; records only grow.
    for (const FreezeLogRun& run : runs) {
        require(run.rows.size() == run.places.size());
        require(run.headerLine <= lines.size());
        for (std::size_t i = 0; i < run.rows.size(); ++i) {
            const FreezeLogPlace& place = run.places[i];
            // Places count lines from 1, hence the index line - 1 below.
            require(place.line >= 1 && place.line <= lines.size());
            require(place.line > run.headerLine);
            require(i == 0 || (place.line > run.places[i - 1].line &&
                               place.record >= run.places[i - 1].record));
            const auto alone = readFreezeLogRow(lines[place.line - 1]);
            require(alone && alone->rule == run.rows[i].rule &&
                    alone->method == run.rows[i].method);
        }
    }
    for (const std::size_t line : malformed) {
        require(line >= 1 && line <= lines.size());
        require(!readFreezeLogRow(lines[line - 1]));
    }

    // A file name read into its parts is written back the same way.
    const std::string name = lines.empty() ? std::string() : std::string(lines.front());
    if (const auto parts = readFreezeLogFileName(name)) {
        const auto again = readFreezeLogFileName(fileName(*parts));
        require(again && again->base == parts->base && again->date == parts->date &&
                again->hour == parts->hour && again->open == parts->open &&
                again->duplicate == parts->duplicate);
        // A list holding just this name must yield some newest file for its own base.
        require(!newestFreezeLogFile({name}, parts->base).empty());
    }
    return 0;
}
