#include "platform/process.h"

#include <gtest/gtest.h>

TEST(WindowsTime, ClockIsInHundredNanosecondsSince1601)
{
    // 2020-01-01 and 2100-01-01 in FILETIME units: a clock in seconds or
    // milliseconds, or one counting from 1970, falls outside.
    const unsigned long long year_2020 = 132223104000000000ULL;
    const unsigned long long year_2100 = 157469184000000000ULL;
    unsigned long long now = plat_time_100ns();
    EXPECT_GT(now, year_2020);
    EXPECT_LT(now, year_2100);
}

TEST(WindowsTime, SleepLastsAtLeastItsTimeAndTheClockFollows)
{
    for (int ms : {0, 1, 30}) {
        SCOPED_TRACE(ms);
        unsigned long long before = plat_time_100ns();
        plat_sleep_ms(ms);
        unsigned long long after = plat_time_100ns();
        ASSERT_GE(after, before);
        // The system clock ticks in steps of up to ~16 ms: allow one step short.
        if (ms >= 30) {
            EXPECT_GE(after - before, (unsigned long long)(ms - 16) * 10000ULL);
        }
    }
    plat_sleep_ms(-5);  // a negative time is no time, not an endless sleep
}
