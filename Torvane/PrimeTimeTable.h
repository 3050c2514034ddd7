#pragma once

#include "Time/DateTime.h"

#include <optional>
#include <string>
#include <vector>

namespace Quorix {

// Lines "year:month:day:weekday:hour [exclude]" (weekday 0 Sunday .. 6 Saturday); each field
// is "*", a range "8-16" or a list "1,15". A time is prime time (1) when the last line that
// matches it includes it, excluded (2) when that line excludes it, 0 when no line matches.
class PrimeTimeTable {
public:
    enum Class { UNCLASSIFIED = 0, INCLUDED = 1, EXCLUDED = 2 };

    struct Entry {
        std::string year;
        std::string month;
        std::string day;
        std::string weekday;
        std::string hour;
        std::string action; // lower-cased
        bool include = true;
    };

    // False when the file cannot be read; every line of it gives an entry.
    bool load(const std::string& path);
    void addLine(const std::string& line);
    int classify(const DateTime& time);

    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    DateTime cachedTime_{0};
    int cachedClass_ = UNCLASSIFIED;
    bool cacheValid_ = false;
};

// Whether a field pattern of the table matches the value.
bool primeTimeFieldMatches(const std::string& pattern, int value);

// The line's entry; none for a blank or comment line.
std::optional<PrimeTimeTable::Entry> parsePrimeTimeLine(const std::string& line);
// What is wrong with a line, empty when nothing: a line off the format still gives an entry,
// but one that matches other times than its writer meant.
std::string primeTimeLineProblem(const std::string& line);

} // namespace Quorix
