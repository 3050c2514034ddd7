#pragma once

#include "ReportRecords.h"
#include "Torvane/RulesSet.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Quorix {

// A disable of the replay: the record it falls on, the idle time it saw and the seconds it
// reclaims.
struct ReplayedDisable {
    std::size_t index = 0;
    std::int64_t idleSeconds = 0;
    std::int64_t seconds = 0;
};

struct ApplicationOutcome {
    std::size_t recordedDisables = 0;
    std::int64_t recordedLicenceSeconds = 0;
    std::size_t replayedDisables = 0;
    std::int64_t replayedLicenceSeconds = 0;
};

struct WhatIfOutcome {
    std::map<std::string, ApplicationOutcome> applications;
    std::vector<ReplayedDisable> disables;     // every disable of the replay, in record order
    std::vector<ReplayedDisable> additional;   // those that the recording does not have
    std::vector<std::size_t> dropped;          // recorded disables that the replay does not make
    std::set<std::string> unknownApplications; // their records count as recorded
};

// The rules that a host's records are replayed under.
using RulesOfHost = std::function<const RulesSet&(const std::string& host)>;

// Replays the recorded usage and idle times of each instance (host, application, user and pids)
// in time order under other rules: their weights, thresholds, time-outs and methods. Triggers
// and priorities stay as recorded. The recorded idle time is kept while the replay's idle clock
// restarts at the same records as the monitor's did; where they part, the difference is taken
// from the runs' log times.
WhatIfOutcome replayUnderRules(const ReportData& data, const RulesOfHost& rulesOf);

} // namespace Quorix
