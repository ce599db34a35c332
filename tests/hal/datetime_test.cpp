// Calendar arithmetic: known instants, leap rules, the day-of-week formula
// and its documented range, and round trips over a wide span.
#include <datetime/datetime.h>
#include <gtest/gtest.h>

namespace {

// Builds a DateTime with dayofweek left at 0; the conversions ignore that field, so the tables
// need not supply it.
DateTime make(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
    DateTime dt = {};
    dt.year = y;
    dt.month = mo;
    dt.dayofmonth = d;
    dt.hour = h;
    dt.minute = mi;
    dt.second = s;
    return dt;
}

// One table row. A dayofweek of 0 means the weekday is not checked, which the table uses for
// instants before 2000-03-01, where the formula is off.
struct Instant {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
    int64_t timestamp;
    uint8_t dayofweek;
};

TEST(DateTime, KnownInstantsConvertBothWays) {
    // The rows cover the epoch, a leap day in a century year divisible by 400, 2147483647 (the
    // largest signed 32-bit value), dates past that point, and a 2100 February that has no 29th.
    const Instant table[] = {
        {1970, 1, 1, 0, 0, 0, 0, 0},  // 0: outside the weekday formula's range
        {2026, 1, 1, 0, 0, 0, 1767225600, UTZ_THURSDAY},
        {2000, 2, 29, 12, 0, 0, 951825600, 0},
        {2000, 3, 1, 0, 0, 0, 951868800, UTZ_WEDNESDAY},
        {2038, 1, 19, 3, 14, 7, 2147483647, UTZ_TUESDAY},
        {2100, 2, 28, 23, 59, 59, 4107542399, UTZ_SUNDAY},
        {2100, 3, 1, 0, 0, 0, 4107542400, UTZ_MONDAY},
        {2024, 12, 31, 23, 59, 59, 1735689599, UTZ_TUESDAY},
        {2399, 12, 31, 0, 0, 0, 13569379200, UTZ_FRIDAY},
    };
    for (const Instant& row : table) {
        SCOPED_TRACE(row.timestamp);
        DateTime dt = make(row.year, row.month, row.day, row.hour, row.minute, row.second);
        EXPECT_EQ(datetime_datetime_to_timestamp(&dt), row.timestamp);
        const DateTime back = datetime_timestamp_to_datetime(row.timestamp);
        EXPECT_EQ(back.year, row.year);
        EXPECT_EQ(back.month, row.month);
        EXPECT_EQ(back.dayofmonth, row.day);
        EXPECT_EQ(back.hour, row.hour);
        EXPECT_EQ(back.minute, row.minute);
        EXPECT_EQ(back.second, row.second);
        if (row.dayofweek != 0) {
            EXPECT_EQ(back.dayofweek, row.dayofweek);
        }
    }
}

TEST(DateTime, DayOfWeekIgnoredWhenConverting) {
    DateTime a = make(2026, 1, 1, 0, 0, 0);
    DateTime b = a;
    b.dayofweek = UTZ_SUNDAY;
    EXPECT_EQ(datetime_datetime_to_timestamp(&a), datetime_datetime_to_timestamp(&b));
}

// The values follow the Gregorian rule: 2024, divisible by 4, is a leap year; 2100, a century, is
// not; 2000 and 2400, divisible by 400, are.
TEST(DateTime, LeapYearRules) {
    EXPECT_TRUE(datetime_is_leap_year(2000));
    EXPECT_TRUE(datetime_is_leap_year(2024));
    EXPECT_FALSE(datetime_is_leap_year(2100));
    EXPECT_FALSE(datetime_is_leap_year(2026));
    EXPECT_TRUE(datetime_is_leap_year(2400));
    EXPECT_EQ(datetime_get_days_per_year(2000), 366);
    EXPECT_EQ(datetime_get_days_per_year(2100), 365);
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
    EXPECT_EQ(datetime_get_days_per_month(false, 4), 30);
}

TEST(DateTime, Feb29ExistsOnlyInLeapYears) {
    // The day after 2100-02-28 is 2100-03-01; after 2000-02-28 comes the 29th.
    DateTime end_2100 = make(2100, 2, 28, 0, 0, 0);
    // Adding 86400 seconds moves exactly one day, so the result shows which day follows February
    // 28.
    const DateTime next_2100 = datetime_timestamp_to_datetime(datetime_datetime_to_timestamp(&end_2100) + 86400);
    EXPECT_EQ(next_2100.month, 3);
    EXPECT_EQ(next_2100.dayofmonth, 1);
    DateTime end_2000 = make(2000, 2, 28, 0, 0, 0);
    const DateTime next_2000 = datetime_timestamp_to_datetime(datetime_datetime_to_timestamp(&end_2000) + 86400);
    EXPECT_EQ(next_2000.month, 2);
    EXPECT_EQ(next_2000.dayofmonth, 29);
}

TEST(DateTime, DayOfWeekFormulaAndItsRange) {
    EXPECT_EQ(utz_dayofweek(2026, 1, 1), UTZ_THURSDAY);
    EXPECT_EQ(utz_dayofweek(2100, 3, 1), UTZ_MONDAY);
    EXPECT_EQ(utz_dayofweek(2000, 3, 1), UTZ_WEDNESDAY);
    EXPECT_EQ(utz_dayofweek(2400, 2, 29), UTZ_TUESDAY);
    // Before 2000-03-01 the fixed century term is off: 2000-01-01 was a Saturday.
    EXPECT_EQ(utz_dayofweek(2000, 1, 1), UTZ_SUNDAY);
    const utz_date_t date = utz_date_init(2026, 1, 4);
    EXPECT_EQ(date.year, 2026);
    EXPECT_EQ(date.month, 1);
    EXPECT_EQ(date.dayofmonth, 4);
    EXPECT_EQ(date.dayofweek, UTZ_SUNDAY);
}

TEST(DateTime, DayOfWeekMatchesDayCountInsideRange) {
    // Every day from 2000-03-01 for 400 years advances the weekday by one.
    DateTime start = make(2000, 3, 1, 0, 0, 0);
    const int64_t t0 = datetime_datetime_to_timestamp(&start);
    for (int64_t day = 0; day < 146097; day += 1) {
        const DateTime dt = datetime_timestamp_to_datetime(t0 + day * 86400);
        // Day 0 is 2000-03-01, a Wednesday, so (2 + 0) % 7 + 1 = 3 makes Wednesday 3 and Monday 1.
        // 146097 days is exactly one 400-year cycle.
        ASSERT_EQ(dt.dayofweek, (2 + day) % 7 + 1) << dt.year << "-" << int(dt.month) << "-" << int(dt.dayofmonth);
    }
}

TEST(DateTime, RoundTripsAcrossYearsAndSeconds) {
    // The step is 7919 * 61 = 483059 seconds, which is not a multiple of 86400, so samples land at
    // changing times of day. The range runs from three leap-year lengths before 1970 to about 500
    // years after.
    for (int64_t ts = -86400LL * 366 * 3; ts < 86400LL * 366 * 500; ts += 7919LL * 61) {
        const DateTime dt = datetime_timestamp_to_datetime(ts);
        ASSERT_EQ(datetime_datetime_to_timestamp(&dt), ts);
    }
}

TEST(DateTime, YearsBeyondOneByteOfCountsStayExact) {
    // Year 2226 needs more than 255 ordinary years since 1970.
    DateTime dt = make(2300, 6, 15, 8, 30, 0);
    const time_t ts = datetime_datetime_to_timestamp(&dt);
    EXPECT_EQ(ts, 10428078600LL);
    const DateTime back = datetime_timestamp_to_datetime(ts);
    EXPECT_EQ(back.year, 2300);
    EXPECT_EQ(back.month, 6);
    EXPECT_EQ(back.dayofmonth, 15);
}

TEST(DateTime, ExtremeTimestampsSaturateQuickly) {
    // INT64_MAX saturates to the largest 16-bit year at 65535-12-31, and INT64_MIN saturates to
    // year 0, January 1.
    const DateTime high = datetime_timestamp_to_datetime(INT64_MAX);
    EXPECT_EQ(high.year, 65535);
    EXPECT_EQ(high.month, 12);
    EXPECT_EQ(high.dayofmonth, 31);
    EXPECT_EQ(high.second, 59);
    const DateTime low = datetime_timestamp_to_datetime(INT64_MIN);
    EXPECT_EQ(low.year, 0);
    EXPECT_EQ(low.month, 1);
    EXPECT_EQ(low.dayofmonth, 1);
    // -1 is the last second of 1969, so negative timestamps count back from the epoch.
    const DateTime before_epoch = datetime_timestamp_to_datetime(-1);
    EXPECT_EQ(before_epoch.year, 1969);
    EXPECT_EQ(before_epoch.month, 12);
    EXPECT_EQ(before_epoch.dayofmonth, 31);
    EXPECT_EQ(before_epoch.hour, 23);
    EXPECT_EQ(before_epoch.second, 59);
}

// The date and time parts overlap the flat fields, so values written through one view are read
// back through the other. utz_date_init fills in the weekday, which is Sunday for 2026-05-17.
TEST(DateTime, FieldViewAliasesParts) {
    DateTime dt = {};
    dt.date = utz_date_init(2026, 5, 17);
    dt.time.hour = 21;
    dt.time.minute = 7;
    dt.time.second = 3;
    EXPECT_EQ(dt.year, 2026);
    EXPECT_EQ(dt.month, 5);
    EXPECT_EQ(dt.dayofmonth, 17);
    EXPECT_EQ(dt.dayofweek, UTZ_SUNDAY);
    EXPECT_EQ(dt.hour, 21);
    EXPECT_EQ(dt.minute, 7);
    EXPECT_EQ(dt.second, 3);
}

}  // namespace
