#include "WhatIf.h"

#include "Torvane/DisableDecision.h"

#include <algorithm>
#include <array>
#include <tuple>

namespace Quorix {

namespace {

using InstanceKey = std::tuple<std::string, std::string, std::string, std::vector<std::int64_t>>;

struct InstanceState {
    bool seen = false;
    std::int64_t lastTime = 0;
    // Both idle clocks as they stood after the instance's previous record.
    std::int64_t recordedIdle = 0;
    std::int64_t replayedIdle = 0;
    bool lastHeld = true;
    std::int64_t priority = PRIORITY_NORMAL;
    // Disabled by the replay: along with the recording until the instance holds licences
    // again, or on its own until the recording shows the user back.
    enum class Disabled { NO, WITH_RECORDING, UNTIL } disabled = Disabled::NO;
    std::int64_t disabledUntil = 0;
};

// The run weighed the instance; a weight too low for the recorded rules leaves no idle time.
bool weighed(const InstanceRecord& record) {
    return record.type == "norm" && record.triggered.value_or(0) == 1;
}

double weightUnder(const InstanceRecord& record, const Application& application) {
    const std::array<double, ACTIVITY_KINDS> usage{record.keyboard.value_or(0),
                                                   record.mouse.value_or(0), record.cpu.value_or(0),
                                                   record.io.value_or(0)};
    return weightOf(usage, application.activityCriteria);
}

bool lowWeightUnder(const InstanceRecord& record, const RulesSet& rules) {
    const auto application = rules.applications.find(record.application);
    return weighed(record) && application != rules.applications.end() &&
           !weightAllowsDisable(weightUnder(record, application->second),
                                rules.global.disableThreshold);
}

bool disables(const Application& application) {
    return application.method != METHOD_NONE && application.method != METHOD_LOG;
}

} // namespace

WhatIfOutcome replayUnderRules(const ReportData& data, const RulesOfHost& rulesOf) {
    using Disabled = InstanceState::Disabled;
    WhatIfOutcome outcome;
    std::map<InstanceKey, InstanceState> instances;
    for (std::size_t i = 0; i < data.records.size(); ++i) {
        const InstanceRecord& record = data.records[i];
        ApplicationOutcome& totals = outcome.applications[record.application];
        const bool recordedDisable = isRecordedDisable(record);
        const std::int64_t recordedSeconds = recordedDisable ? reclaimedSecondsAfter(data, i) : 0;
        if (recordedDisable) {
            ++totals.recordedDisables;
            totals.recordedLicenceSeconds =
                saturatedSum(totals.recordedLicenceSeconds,
                             saturatedProduct(recordedSeconds, licencesOf(record)));
        }
        const RulesSet& rules = rulesOf(record.host);
        const auto found = rules.applications.find(record.application);
        if (found == rules.applications.end()) {
            outcome.unknownApplications.insert(record.application);
            if (recordedDisable) {
                ++totals.replayedDisables;
                totals.replayedLicenceSeconds =
                    saturatedSum(totals.replayedLicenceSeconds,
                                 saturatedProduct(recordedSeconds, licencesOf(record)));
            }
            continue;
        }
        const Application& application = found->second;
        InstanceState& state =
            instances[{record.host, record.application, record.user, record.pids}];
        const bool first = !state.seen;
        const std::int64_t elapsed =
            first ? 0 : std::max<std::int64_t>(0, saturatedDifference(record.time, state.lastTime));
        const bool held = holdsLicences(record);
        if (record.priority)
            state.priority = *record.priority;

        // A recorded idle time is exact; between them the monitor's clock runs with the log times.
        const std::int64_t recordedIdle =
            record.idleSeconds ? *record.idleSeconds
                               : (first ? 0 : saturatedSum(state.recordedIdle, elapsed));
        std::int64_t replayedIdle = 0;
        if (first)
            replayedIdle = recordedIdle;
        else if (held && !state.lastHeld && state.disabled != Disabled::WITH_RECORDING)
            // The monitor's clock restarted when the instance came back from its disable; the
            // replay's, which did not disable it, ran on.
            replayedIdle = saturatedSum(state.replayedIdle, elapsed);
        else
            replayedIdle = std::max<std::int64_t>(
                0, saturatedSum(recordedIdle,
                                saturatedDifference(state.replayedIdle, state.recordedIdle)));

        if (state.disabled == Disabled::UNTIL && record.time >= state.disabledUntil) {
            state.disabled = Disabled::NO;
            replayedIdle = 0; // back from the replay's disable: a state change
        } else if (state.disabled == Disabled::WITH_RECORDING && held) {
            state.disabled = Disabled::NO;
        }

        bool replayRestart = false;
        bool replayDisable = false;
        // While the real instance is disabled nobody can use it: no usage, all idle.
        if (state.disabled == Disabled::NO && (weighed(record) || !held)) {
            if (!weightAllowsDisable(weightUnder(record, application),
                                     rules.global.disableThreshold))
                replayRestart = true;
            else
                replayDisable =
                    disables(application) &&
                    idleReachesTimeout(replayedIdle,
                                       timeoutForPriority(application.timeoutSeconds,
                                                          static_cast<int>(state.priority)));
        }

        if (replayDisable) {
            ReplayedDisable disable{i, replayedIdle, recordedSeconds};
            if (recordedDisable) {
                state.disabled = Disabled::WITH_RECORDING;
            } else {
                // The user is back with use the new rules see, or when the instance holds
                // licences again after a real disable. Another instance of theirs that holds
                // licences ends the span as it ends a recorded one: the figure errs low.
                bool realDisableSeen = !held;
                disable.seconds = secondsUntilBack(data, i, [&](std::size_t later) {
                    const InstanceRecord& next = data.records[later];
                    if (lowWeightUnder(next, rulesOf(next.host)))
                        return true;
                    if (!holdsLicences(next)) {
                        realDisableSeen = true;
                        return false;
                    }
                    return realDisableSeen || next.pids != record.pids;
                });
                state.disabled = Disabled::UNTIL;
                state.disabledUntil = saturatedSum(record.time, disable.seconds);
                outcome.additional.push_back(disable);
            }
            outcome.disables.push_back(disable);
            ++totals.replayedDisables;
            totals.replayedLicenceSeconds =
                saturatedSum(totals.replayedLicenceSeconds,
                             saturatedProduct(disable.seconds, licencesOf(record)));
            replayRestart = true;
        } else if (recordedDisable) {
            outcome.dropped.push_back(i);
        }

        const bool recordedRestart = recordedDisable || (weighed(record) && !record.idleSeconds);
        state.recordedIdle = recordedRestart ? 0 : recordedIdle;
        state.replayedIdle = replayRestart ? 0 : replayedIdle;
        state.lastTime = record.time;
        state.lastHeld = held;
        state.seen = true;
    }
    return outcome;
}

} // namespace Quorix
