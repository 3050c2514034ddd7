/*
 * Writes the fuzz text as a prime time table file, loads it, and checks that each entry re-parses
 * to the same fields from a line rebuilt from it. For lines with no reported problem, it checks
 * that each field matches the numbers it names. It then classifies a time taken from the input's
 * first bytes and requires the result to be in range and the same when asked twice. Appended
 * catch-all lines must then decide the result in the order they were added. The default offset is
 * set to zero once, so results do not depend on the host's zone.
 */
#include "FuzzSupport.h"

#include "Torvane/PrimeTimeTable.h"

#include <cstdlib>

using namespace Quorix;
using FuzzSupport::require;

namespace {

// Joins the five fields with ':' and appends the action after a space only when there is one, for
// example "*:1-3:*:*:9 exclude".
std::string lineOf(const PrimeTimeTable::Entry& entry) {
    std::string line =
        entry.year + ":" + entry.month + ":" + entry.day + ":" + entry.weekday + ":" + entry.hour;
    return entry.action.empty() ? line : line + " " + entry.action;
}

// A field the table calls well-formed matches the numbers it names and, for a range, not the
// ones just outside it.
void checkWellFormedField(const std::string& pattern) {
    // A bare star is only tried at 0.
    if (pattern == "*") {
        require(primeTimeFieldMatches(pattern, 0));
        return;
    }
    const auto dash = pattern.find('-');
    // For "3-5", 3 and 5 must match while 2 and 6 must not.
    if (dash != std::string::npos) {
        const int first = std::atoi(pattern.substr(0, dash).c_str());
        const int last = std::atoi(pattern.substr(dash + 1).c_str());
        require(primeTimeFieldMatches(pattern, first) && primeTimeFieldMatches(pattern, last));
        require(!primeTimeFieldMatches(pattern, first - 1) &&
                !primeTimeFieldMatches(pattern, last + 1));
        return;
    }
    // Each comma-separated number must match: "1,4" tries 1 and 4, and a single "7" goes once
    // through the loop with 7.
    for (std::size_t start = 0; start <= pattern.size();) {
        auto comma = pattern.find(',', start);
        if (comma == std::string::npos)
            comma = pattern.size();
        require(primeTimeFieldMatches(pattern,
                                      std::atoi(pattern.substr(start, comma - start).c_str())));
        start = comma + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool fixedZone = (DateTime::setDefaultOffset(0), true);
    (void)fixedZone;
    const std::string text = FuzzSupport::text(data, size);
    PrimeTimeTable table;
    require(table.load(FuzzSupport::writeInput("primetime.txt", text)));

    for (const auto& entry : table.entries()) {
        const std::string line = lineOf(entry);
        const auto again = parsePrimeTimeLine(line);
        require(again && again->year == entry.year && again->month == entry.month &&
                again->day == entry.day && again->weekday == entry.weekday &&
                again->hour == entry.hour && again->action == entry.action &&
                again->include == entry.include);
        // Only fields of a line with no reported problem are held to the number checks.
        if (primeTimeLineProblem(line).empty())
            for (const std::string* field :
                 {&entry.year, &entry.month, &entry.day, &entry.weekday, &entry.hour})
                checkWellFormedField(*field);
    }

    // Times from the input's first bytes; the last line that matches decides.
    std::uint32_t seconds = 0;
    // Packs up to the first four bytes big-endian, so bytes 01 02 give 258; shorter inputs use
    // fewer bytes.
    for (std::size_t i = 0; i < size && i < 4; ++i)
        seconds = seconds << 8 | data[i];
    // Clearing the top bit keeps seconds within 0 to 0x7fffffff.
    const DateTime time(seconds & 0x7fffffff);
    const int found = table.classify(time);
    require(found >= PrimeTimeTable::UNCLASSIFIED && found <= PrimeTimeTable::EXCLUDED);
    require(table.classify(time) == found);
    // The last matching line decides, so an appended exclude-everything line forces EXCLUDED, and
    // a later include-everything line forces INCLUDED.
    table.addLine("*:*:*:*:* exclude");
    require(table.classify(time) == PrimeTimeTable::EXCLUDED);
    table.addLine("*:*:*:*:*");
    require(table.classify(time) == PrimeTimeTable::INCLUDED);
    return 0;
}
