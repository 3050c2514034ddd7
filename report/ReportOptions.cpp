/*
 * Parses the filter options shared by every command. Each known option takes the following
 * argument; dates become local-midnight epoch seconds and names are also gathered into heading
 * text. periodProblem is meant to run after all options have been taken, since --from and --to may
 * come in either order.
 */
#include "ReportOptions.h"

#include <ctime>

namespace Quorix {

namespace {

// Local midnight of a YYYY-MM-DD date, days later; nothing for another text or no such day.
std::optional<std::int64_t> localMidnight(const std::string& text, int days) {
    // The shape and digit checks run first, so stoi never meets text it cannot parse.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9'))
            return std::nullopt;
    std::tm date{};
    date.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    date.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    date.tm_mday = std::stoi(text.substr(8, 2));
    // A value of -1 lets mktime work out daylight saving itself, so midnight is right even on a
    // changeover day.
    date.tm_isdst = -1;
    std::tm checked = date;
    // mktime normalises fields that are out of range, so comparing its result with the input
    // rejects days that do not exist. For example, 2023-02-30 would otherwise become 2 March.
    if (std::mktime(&checked) == -1 || checked.tm_year != date.tm_year ||
        checked.tm_mon != date.tm_mon || checked.tm_mday != date.tm_mday)
        return std::nullopt;
    // --to passes 1, so 2024-03-10 ends at midnight of 2024-03-11, the exclusive end. mktime
    // carries day 32 into the next month.
    date.tm_mday += days;
    const std::time_t midnight = std::mktime(&date);
    if (midnight == -1)
        return std::nullopt;
    return static_cast<std::int64_t>(midnight);
}

} // namespace

bool takeFilterOption(const std::vector<std::string>& arguments, std::size_t& i,
                      FilterOptions& options, std::string& problem) {
    const std::string& option = arguments[i];
    const struct {
        const char* name;
        std::string* value;
        const char* what;
    } known[] = {
        {"--from", &options.from, "a date YYYY-MM-DD"},
        {"--to", &options.to, "a date YYYY-MM-DD"},
        {"--host", &options.filter.host, "a host name"},
        {"--app", &options.filter.application, "an application"},
        {"--user", &options.filter.user, "a user name"},
    };
    for (const auto& [name, value, what] : known) {
        if (option != name)
            continue;
        // A missing or empty value still returns true, so the caller stops looking and reads
        // problem; i is not advanced.
        if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
            problem = option + " needs " + what;
            return true;
        }
        *value = arguments[++i];
        // The date options are told apart by the address of their string.
        if (value == &options.from || value == &options.to) {
            const bool isFrom = value == &options.from;
            auto& time = isFrom ? options.filter.from : options.filter.to;
            time = localMidnight(*value, isFrom ? 0 : 1);
            if (!time)
                problem = option + " needs " + what + ", not '" + *value + "'";
        } else {
            // For example, "--host ws12" then "--app cad" give "host ws12, app cad". A repeated
            // option is appended again.
            options.names += (options.names.empty() ? "" : ", ") + option.substr(2) + " " + *value;
        }
        return true;
    }
    return false;
}

std::string periodProblem(const FilterOptions& options) {
    // Equal bounds are refused too. "--from 2024-01-05 --to 2024-01-04" puts both at midnight of
    // the 5th.
    if (options.filter.from && options.filter.to && *options.filter.from >= *options.filter.to)
        return "--from " + options.from + " is after --to " + options.to;
    return {};
}

} // namespace Quorix
