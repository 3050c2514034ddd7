#include "Torvane/PrimeTimeTable.h"

#include "File/FileException.h"
#include "File/FilePlain.h"
#include "System/StringUtils.h"

#include <cstdlib>

namespace Quorix {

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
    std::string line = trimmed(text);
    if (line.empty() || line[0] == '#')
        return;
    Entry entry;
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
    entries_.push_back(entry);
}

int PrimeTimeTable::classify(const DateTime& time) {
    if (cacheValid_ && time == cachedTime_)
        return cachedClass_;
    const DateTime::Fields local = time.toLocal();
    const int weekday = (local.weekday + 1) % 7; // the table counts from Sunday
    int result = UNCLASSIFIED;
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
