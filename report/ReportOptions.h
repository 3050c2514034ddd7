#pragma once

#include "ReportRecords.h"

#include <string>
#include <vector>

namespace Quorix {

// The options that limit a report to a period and to names, the same for every command.
struct FilterOptions {
    ReportFilter filter;
    std::string from; // the dates as given
    std::string to;
    std::string names; // "host ws12, app cad", for a heading
};

// Takes arguments[i] with its value when it is --from, --to, --host, --app or --user (i then
// stands at the value) and returns true; a missing or wrong value sets problem. Dates are
// YYYY-MM-DD in local time (TZ honoured): --from from that day's midnight, --to up to the end of
// its day.
bool takeFilterOption(const std::vector<std::string>& arguments, std::size_t& i,
                      FilterOptions& options, std::string& problem);

// A period that ends before it starts, or nothing.
std::string periodProblem(const FilterOptions& options);

} // namespace Quorix
