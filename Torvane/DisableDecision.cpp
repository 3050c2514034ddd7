/*
 * Pure helpers for the disable decision: sum the criterion weights of usages at or below their
 * thresholds, compare that sum with an optional threshold, scale a time-out by priority and
 * compare an idle time with it.
 */
#include "Torvane/DisableDecision.h"

namespace Quorix {

double addedWeight(double usage, const ActivityCriterion& criterion) {
    return usage <= criterion.threshold ? criterion.weight : 0;
}

double weightOf(const std::array<double, ACTIVITY_KINDS>& usage,
                const std::array<ActivityCriterion, ACTIVITY_KINDS>& criteria) {
    double weight = 0;
    for (int i = 0; i < ACTIVITY_KINDS; ++i)
        weight += addedWeight(usage[i], criteria[i]);
    return weight;
}

bool weightAllowsDisable(double weight, const std::optional<double>& disableThreshold) {
    return disableThreshold && weight >= *disableThreshold;
}

int timeoutForPriority(int timeoutSeconds, int priority) {
    if (priority == PRIORITY_LOW)
        return timeoutSeconds / 2;
    if (priority == PRIORITY_HIGH)
        return timeoutSeconds * 2;
    return timeoutSeconds;
}

bool idleReachesTimeout(long long idleSeconds, int timeoutSeconds) {
    return idleSeconds >= timeoutSeconds;
}

} // namespace Quorix
