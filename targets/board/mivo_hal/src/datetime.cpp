/*
 * Converts between calendar dates with time of day and signed seconds since 1970-01-01 00:00:00,
 * using the Gregorian leap rule carried back to year 0. Both directions count days from 0000-01-01
 * through days_before_year and shift by kEpochDays. Timestamps before year 0 clamp to 0000-01-01
 * 00:00:00, and those past year 65535 clamp to 65535-12-31 23:59:59. Every date built here goes
 * through utz_date_init, which fills in the day of week from utz_dayofweek.
 */
#include <datetime/datetime.h>

#include "hal_common.h"

// Day counts are done in closed form rather than by walking year by year, so
// any 64-bit timestamp converts in constant time.

const uint16_t datetime_days_per_year[2] = {365, 366};

// Indexed [leap][month - 1]; the two rows differ only in February.
const uint8_t datetime_days_per_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Per-month offsets for utz_dayofweek, indexed by month - 1.
const uint8_t dayofweek_table[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 400 * 365 plus 97 leap days (100 multiples of 4, minus 4 centuries, plus 1 multiple of 400); the
// calendar repeats after this many days.
constexpr int64_t kDaysPer400Years = 146097;
constexpr uint16_t kMaxYear = 65535;

// Leap years in [0, year); year 0 is a leap year of the proleptic calendar.
constexpr int64_t leap_years_before(int64_t year) {
    if (year <= 0) return 0;
    const int64_t y = year - 1;
    // The 1 counts year 0; for year 2000, y = 1999 gives 1 + 499 - 19 + 4 = 485.
    return 1 + y / 4 - y / 100 + y / 400;
}

// Days from 0000-01-01 to the first of January of `year`.
constexpr int64_t days_before_year(int64_t year) {
    return 365 * year + leap_years_before(year);
}

// 719528 (365 * 1970 + 478 leap years), so 1970-01-01 maps to timestamp 0.
constexpr int64_t kEpochDays = days_before_year(1970);

constexpr int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    // Rounds toward negative infinity where C++ truncates: floor_div(-1, 86400) is -1, which puts
    // second -1 on 1969-12-31.
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

}  // namespace

bool datetime_is_leap_year(uint16_t year) {
    return ((year % 4 == 0) && (year % 100 != 0)) || (year % 400 == 0);
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return datetime_days_per_year[datetime_is_leap_year(year) ? 1 : 0];
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    mivo_check(month >= 1 && month <= 12);
    return datetime_days_per_month[leap_year ? 1 : 0][month - 1];
}

bool datetime_validate_datetime(const DateTime* datetime) {
    mivo_check(datetime);
    // The month is range-checked here first, so datetime_get_days_per_month's mivo_check never
    // sees a bad month.
    if (datetime->month < 1 || datetime->month > 12) return false;
    const uint8_t days = datetime_get_days_per_month(datetime_is_leap_year(datetime->year), datetime->month);
    if (datetime->dayofmonth < 1 || datetime->dayofmonth > days) return false;
    return datetime->hour < 24 && datetime->minute < 60 && datetime->second < 60;
}

time_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    mivo_check(datetime);
    mivo_check(datetime->month >= 1 && datetime->month <= 12);

    int64_t days = days_before_year(datetime->year) - kEpochDays;
    const bool leap = datetime_is_leap_year(datetime->year);
    for (uint8_t month = 1; month < datetime->month; month++) {
        days += datetime_get_days_per_month(leap, month);
    }
    // Only the month is checked; day, hour, minute and second add linearly, so January 32 comes
    // out as February 1.
    days += static_cast<int64_t>(datetime->dayofmonth) - 1;

    return static_cast<time_t>(days * kSecondsPerDay + 3600 * static_cast<int64_t>(datetime->hour) +
                               60 * static_cast<int64_t>(datetime->minute) + datetime->second);
}

DateTime datetime_timestamp_to_datetime(time_t timestamp) {
    DateTime result = {};
    const int64_t ts = static_cast<int64_t>(timestamp);
    int64_t days = floor_div(ts, kSecondsPerDay) + kEpochDays;  // from 0000-01-01
    // A remainder, not ts - days * 86400, which overflows at the far ends.
    int64_t second_of_day = ts % kSecondsPerDay;
    // Brings a negative remainder into 0..86399: timestamp -1 gives 86399, which is 23:59:59.
    if (second_of_day < 0) second_of_day += kSecondsPerDay;

    if (days < 0) {
        result.date = utz_date_init(0, 1, 1);
        return result;
    }
    // Whole 400-year cycles first, then at most 400 single years.
    int64_t year = (days / kDaysPer400Years) * 400;
    days %= kDaysPer400Years;
    while (true) {
        // The leap test runs on the int64 year, which can exceed the uint16_t that
        // datetime_is_leap_year takes; days below 146097 bound the loop at 400 passes.
        const int64_t length = (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 366 : 365;
        if (days < length) break;
        days -= length;
        year++;
    }
    if (year > kMaxYear) {
        result.date = utz_date_init(kMaxYear, 12, 31);
        result.hour = 23;
        result.minute = 59;
        result.second = 59;
        return result;
    }

    const bool leap = datetime_is_leap_year(static_cast<uint16_t>(year));
    uint8_t month = 1;
    // days is below the year's length, so this stops by December.
    while (days >= datetime_get_days_per_month(leap, month)) {
        days -= datetime_get_days_per_month(leap, month);
        month++;
    }
    result.date = utz_date_init(static_cast<uint16_t>(year), month, static_cast<uint8_t>(days + 1));
    result.hour = static_cast<uint8_t>(second_of_day / 3600);
    second_of_day %= 3600;
    result.minute = static_cast<uint8_t>(second_of_day / 60);
    result.second = static_cast<uint8_t>(second_of_day % 60);
    return result;
}

utz_dayofweek_t utz_dayofweek(uint16_t y, uint8_t m, uint8_t d) {
    mivo_check(m >= 1 && m <= 12);
    // The constant 5 stands in for the y/400 term, valid while y' is 2000..2399.
    const int32_t year = (m < 3) ? static_cast<int32_t>(y) - 1 : static_cast<int32_t>(y);
    int32_t w = (year + year / 4 - year / 100 + 5 + dayofweek_table[m - 1] + d) % 7;
    if (w < 0) w += 7;
    // Weekday 0 becomes 7, giving 1..7; for 2024-01-01 the year is taken as 2023, and (2023 + 505
    // - 20 + 5 + 0 + 1) % 7 = 1.
    return static_cast<utz_dayofweek_t>(w == 0 ? 7 : w);
}

utz_date_t utz_date_init(uint16_t year, uint8_t month, uint8_t day) {
    utz_date_t date = {};
    date.year = year;
    date.month = month;
    date.dayofmonth = day;
    date.dayofweek = static_cast<uint8_t>(utz_dayofweek(year, month, day));
    return date;
}
