/*
 * Checks the disable arithmetic. weightOf adds the weight of each activity whose usage is at or
 * below its threshold. A weight allows disabling only when a threshold is set and the weight
 * reaches it. Idle time must reach the timeout, and the priority scales that timeout.
 */
#include "Torvane/DisableDecision.h"

#include <gtest/gtest.h>

using namespace Quorix;

namespace {

// Each pair is a threshold and then the weight it adds. In the first case the sum is 40+40+10 =
// 90, because only the fourth usage, 5000, is above its threshold of 1000.
const std::array<ActivityCriterion, ACTIVITY_KINDS> criteria{
    {{0, 40}, {0, 40}, {5, 10}, {1000, 10}}};

TEST(DisableDecision, WeightAddsEachUsageNotAboveItsThreshold) {
    const struct {
        std::array<double, ACTIVITY_KINDS> usage;
        double weight;
    } cases[] = {
        {{0, 0, 2, 5000}, 90},   // i/o above its threshold adds nothing
        {{0, 0, 5, 1000}, 100},  // a usage equal to its threshold adds the weight
        {{0.5, 0, 5.01, 0}, 50}, // just above
        {{1, 1, 6, 1001}, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.weight);
        EXPECT_EQ(weightOf(test.usage, criteria), test.weight);
    }
}

TEST(DisableDecision, ThresholdAndTimeOutTests) {
    EXPECT_FALSE(weightAllowsDisable(1000, std::nullopt));
    EXPECT_TRUE(weightAllowsDisable(80, 80.0));
    EXPECT_FALSE(weightAllowsDisable(79.99, 80.0));
    EXPECT_TRUE(idleReachesTimeout(1800, 1800));
    EXPECT_FALSE(idleReachesTimeout(1799, 1800));

    // Low priority halves the timeout with integer division, so 3601 gives 1800. High priority
    // doubles it, normal keeps it, and zero stays zero.
    const struct {
        int timeout;
        int priority;
        int adjusted;
    } cases[] = {
        {3600, PRIORITY_LOW, 1800},  {3601, PRIORITY_LOW, 1800}, {3600, PRIORITY_NORMAL, 3600},
        {3600, PRIORITY_HIGH, 7200}, {0, PRIORITY_HIGH, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::to_string(test.timeout) + " " + std::to_string(test.priority));
        EXPECT_EQ(timeoutForPriority(test.timeout, test.priority), test.adjusted);
    }
}

} // namespace
