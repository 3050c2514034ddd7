#include "Time/Timer.h"

#include <gtest/gtest.h>

using namespace Quorix;

namespace {

TEST(Timer, ExpiresOnlyOnceTheDeadlineSecondHasPassed) {
    const DateTime now;
    const Timer timer(now);
    EXPECT_EQ(timer.remaining().seconds(), -1);
    // The deadline lies in the current second, so it is not yet strictly before now.
    if (DateTime() == now) {
        EXPECT_FALSE(timer.expired());
    }
    EXPECT_TRUE(Timer(DateTime(now.seconds() - 1)).expired());
}

TEST(Timer, RemainingAndElapsed) {
    Timer timer(TimeSpan(120));
    EXPECT_FALSE(timer.expired());
    EXPECT_GE(timer.remaining().seconds(), 119);
    EXPECT_LE(timer.remaining().seconds(), 120);
    Timer::sleep(20);
    EXPECT_GE(timer.elapsedMilliseconds(), 20);
    timer.setDeadline(TimeSpan(-5));
    EXPECT_TRUE(timer.expired());
    timer.waitUntilDue(); // returns at once for a deadline behind us
}

} // namespace
