#pragma once

#include "Torvane/RulesSet.h"

#include <array>
#include <optional>

namespace Quorix {

// The pure half of the disable decision, shared by the monitor and the report's replay.

// What one usage adds to the weight: the criterion's weight when the usage is not above its
// threshold.
double addedWeight(double usage, const ActivityCriterion& criterion);

// The weight of the four usages (keyboard, mouse, cpu, i/o) under an application's criteria.
double weightOf(const std::array<double, ACTIVITY_KINDS>& usage,
                const std::array<ActivityCriterion, ACTIVITY_KINDS>& criteria);

// Without a threshold nothing is disabled.
bool weightAllowsDisable(double weight, const std::optional<double>& disableThreshold);

// The time-out for the instance's priority: low halves it (the fraction dropped), high doubles it.
int timeoutForPriority(int timeoutSeconds, int priority);

bool idleReachesTimeout(long long idleSeconds, int timeoutSeconds);

} // namespace Quorix
