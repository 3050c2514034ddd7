#include "Time/DateTime.h"
#include "Time/TimeException.h"

#include <gtest/gtest.h>

#include <cstdlib>

using Quorix::DateTime;

namespace {

TEST(DateTime, TextForms) {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    EXPECT_EQ(DateTime(0).toString(true, true, false), "19700101T000000Z");
    const DateTime moment(1173358635);
    EXPECT_EQ(moment.toString(true, true, false), "20070308T125715Z");
    EXPECT_EQ(moment.toString(false, false, false), "2007-03-08T13:57:15");
    EXPECT_EQ(moment.toString(false, false, true), "2007-03-08T13:57:15+01:00");
    EXPECT_EQ(DateTime(1183899435).toString(false, true, true), "20070708T145715+02:00");
    EXPECT_EQ(DateTime(2147483647).toString(true, false, false), "2038-01-19T03:14:07Z");
    ::unsetenv("TZ");
}

TEST(DateTime, RangeIsThatOfSignedThirtyTwoBits) {
    EXPECT_THROW(DateTime(-1), Quorix::TimeException);
    EXPECT_THROW(DateTime(2147483648LL), Quorix::TimeException);
    DateTime moment(5);
    EXPECT_THROW(moment.setSeconds(-5), Quorix::TimeException);
    EXPECT_EQ(moment.seconds(), 5);
}

} // namespace
