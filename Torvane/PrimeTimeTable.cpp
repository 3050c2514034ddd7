/*
 * Reads a prime-time table into entries and sorts times into included, excluded or unclassified.
 * load and addLine pass each line to parsePrimeTimeLine, which takes year, month, day and weekday
 * from colon-separated fields, the hour as the next word and an optional action after it. classify
 * tests every entry with primeTimeFieldMatches and remembers the last time and its class; each
 * change to the entries clears that memo. primeTimeLineProblem applies stricter range and format
 * checks to a line without changing how it parses.
 */
#include "Torvane/PrimeTimeTable.h"

#include "File/FileException.h"
#include "File/FilePlain.h"
#include "System/StringUtils.h"

#include <cstdlib>

namespace Quorix {

// An empty pattern never matches, so an entry with a missing field matches no time. A pattern with
// a dash matches only if it splits into exactly two numbers, as an inclusive range; otherwise it
// is a comma list matched by equality. Example: "8-16" matches hours 12 and 16 but not 17.
bool primeTimeFieldMatches(const std::string& pattern, int value) {
    if (pattern.empty())
        return false;
    if (pattern == "*")
        return true;
    std::vector<int> numbers;
    if (pattern.find('-') != std::string::npos) {
        splitToIntegers(pattern, '-', numbers, 0);
        return numbers.size() == 2 && numbers[0] <= value && value <= numbers[1];
    }
    splitToIntegers(pattern, ',', numbers, 0);
    for (const int number : numbers)
        if (number == value)
            return true;
    return false;
}

// Each line goes through addLine, which drops blank and comment lines. A FileException while
// opening or reading gives false.
bool PrimeTimeTable::load(const std::string& path) {
    try {
        FilePlain file(path);
        file.open(FilePlain::READ);
        while (!file.atEnd())
            addLine(file.readLine());
        file.close();
    } catch (const FileException&) {
        return false;
    }
    cacheValid_ = false;
    return true;
}

void PrimeTimeTable::addLine(const std::string& text) {
    // Only lines that parse are stored, and the memo is dropped because a new last entry can
    // change the class of the memoised time.
    if (auto entry = parsePrimeTimeLine(text)) {
        entries_.push_back(std::move(*entry));
        cacheValid_ = false;
    }
}

// Example: "*:*:*:1-5:8-16 Exclude # office" gives year, month and day "*", weekday "1-5", hour
// "8-16" and action "exclude", so include is false. Any other action, including none or a
// misspelling, includes.
std::optional<PrimeTimeTable::Entry> parsePrimeTimeLine(const std::string& text) {
    std::string line = trimmed(text);
    if (line.empty() || line[0] == '#')
        return std::nullopt;
    PrimeTimeTable::Entry entry;
    for (std::string* field : {&entry.year, &entry.month, &entry.day, &entry.weekday})
        *field = line.empty() ? std::string() : splitHead(line, ':');
    std::size_t end = 0; // the hour field is a word: characters above the blank
    while (end < line.size() && static_cast<unsigned char>(line[end]) > 32)
        ++end;
    entry.hour = line.substr(0, end);
    std::string action = line.substr(end);
    trimLeft(action);
    action = action.substr(0, action.find('#'));
    trimRight(action);
    toLower(action);
    entry.include = !(action == "exclude" || action == "0");
    entry.action = action;
    return entry;
}

namespace {

// Only one to four digits are accepted, so there is no sign and atoi cannot overflow; both bounds
// are inclusive.
bool isNumberIn(const std::string& text, int lowest, int highest) {
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::atoi(text.c_str());
    return lowest <= value && value <= highest;
}

// Stricter than primeTimeFieldMatches: both ends of a range must lie in bounds and ascend, and
// every comma item must be a number in bounds.
bool isPattern(const std::string& pattern, int lowest, int highest) {
    if (pattern == "*")
        return true;
    const auto dash = pattern.find('-');
    if (dash != std::string::npos) {
        const std::string first = pattern.substr(0, dash);
        const std::string last = pattern.substr(dash + 1);
        return isNumberIn(first, lowest, highest) && isNumberIn(last, lowest, highest) &&
               std::atoi(first.c_str()) <= std::atoi(last.c_str());
    }
    std::size_t start = 0;
    for (;;) {
        const auto comma = pattern.find(',', start);
        if (!isNumberIn(pattern.substr(start, comma - start), lowest, highest))
            return false;
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

} // namespace

std::string primeTimeLineProblem(const std::string& line) {
    const auto entry = parsePrimeTimeLine(line);
    if (!entry)
        return {};
    struct Field {
        const char* name;
        const std::string& pattern;
        int lowest;
        int highest;
    };
    const Field fields[] = {{"year", entry->year, 1970, 2099},
                            {"month", entry->month, 1, 12},
                            {"day", entry->day, 1, 31},
                            {"weekday", entry->weekday, 0, 6},
                            {"hour", entry->hour, 0, 23}};
    for (const Field& field : fields) {
        if (field.pattern.empty())
            return std::string("the ") + field.name + " field is missing; the line matches nothing";
        if (!isPattern(field.pattern, field.lowest, field.highest))
            return std::string("the ") + field.name + " field \"" + field.pattern +
                   "\" is not *, a range a-b or a list of numbers from " +
                   std::to_string(field.lowest) + " to " + std::to_string(field.highest);
    }
    if (!entry->action.empty() && entry->action != "exclude" && entry->action != "0" &&
        entry->action != "include" && entry->action != "1")
        return "the action \"" + entry->action +
               "\" is neither exclude nor include; the line includes";
    return {};
}

int PrimeTimeTable::classify(const DateTime& time) {
    if (cacheValid_ && time == cachedTime_)
        return cachedClass_;
    const DateTime::Fields local = time.toLocal();
    // Example: a toLocal weekday of 6 becomes 0, the table's Sunday, and 0 becomes 1.
    const int weekday = (local.weekday + 1) % 7; // the table counts from Sunday
    int result = UNCLASSIFIED;
    // A later match overrides an earlier one, so the last matching line decides.
    for (const Entry& entry : entries_) {
        if (primeTimeFieldMatches(entry.year, local.year) &&
            primeTimeFieldMatches(entry.month, local.month) &&
            primeTimeFieldMatches(entry.day, local.day) &&
            primeTimeFieldMatches(entry.weekday, weekday) &&
            primeTimeFieldMatches(entry.hour, local.hour))
            result = entry.include ? INCLUDED : EXCLUDED;
    }
    cachedTime_ = time;
    cachedClass_ = result;
    cacheValid_ = true;
    return result;
}

} // namespace Quorix
