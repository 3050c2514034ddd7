#pragma once

#include "ReportRecords.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Quorix {

// Licence-seconds held idle and reclaimed by disables, and the number of disables.
struct LicenceTime {
    std::int64_t idle = 0;
    std::int64_t reclaimed = 0;
    std::size_t disables = 0;
};

// A name and its idle licence-seconds.
using IdleRank = std::vector<std::pair<std::string, std::int64_t>>;

// The figures of a report, in the report machine's local time (TZ honoured). Idle time counts
// at the time of the run that saw it, reclaimed time at the time of the disable.
struct ReportSummary {
    std::map<std::string, LicenceTime> applications;
    std::map<std::string, LicenceTime> weeks; // by the local date of the week's Monday
    std::array<std::int64_t, 24> idleByHour{};
    std::array<std::int64_t, 7> idleByWeekday{}; // Monday first
    IdleRank users;                              // most idle first, then by name
    IdleRank hosts;
    std::vector<std::size_t> disables;       // the disables' places in the records, in time order
    std::vector<std::int64_t> reclaimedTime; // each disable's reclaimed licence-seconds
};

ReportSummary summarize(const ReportData& data);

// The local date (YYYY-MM-DD) of the Monday of the week a time falls in.
std::string localWeekOf(std::int64_t time);

} // namespace Quorix
