// Calendar arithmetic for the wall-clock time the RTC keeps: broken-down
// date and time <-> seconds since 1970-01-01 00:00:00, leap years, month
// lengths and the day of the week. There is no time zone.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    UTZ_MONDAY = 1,
    UTZ_TUESDAY = 2,
    UTZ_WEDNESDAY = 3,
    UTZ_THURSDAY = 4,
    UTZ_FRIDAY = 5,
    UTZ_SATURDAY = 6,
    UTZ_SUNDAY = 7,
} utz_dayofweek_t;

typedef struct {
    uint16_t year;
    uint8_t month;       // 1..12
    uint8_t dayofmonth;  // 1..31
    uint8_t dayofweek;   // utz_dayofweek_t
} utz_date_t;

typedef struct {
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} utz_time_t;

// The same bytes seen as two parts or field by field.
typedef struct {
    union {
        struct {
            utz_date_t date;
            utz_time_t time;
        };
        struct {
            uint16_t year;
            uint8_t month;
            uint8_t dayofmonth;
            uint8_t dayofweek;
            uint8_t reserved_;  // padding at the end of utz_date_t
            uint8_t hour;
            uint8_t minute;
            uint8_t second;
        };
    };
} DateTime;

extern const uint16_t datetime_days_per_year[2];
extern const uint8_t datetime_days_per_month[2][12];
extern const uint8_t dayofweek_table[12];

bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
// month 1..12; anything else is a failed check.
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

// Seconds since 1970 (negative before). The day of the week is ignored; a
// month outside 1..12 or a null pointer is a failed check. Days past the end
// of a month simply run on into the next one.
time_t datetime_datetime_to_timestamp(const DateTime* datetime);
// Inverse of the above for years 0..65535; timestamps outside that range
// saturate to 0000-01-01 00:00:00 or 65535-12-31 23:59:59.
DateTime datetime_timestamp_to_datetime(time_t timestamp);

// True when the fields name a real instant: month 1..12, a day the month
// has, hour < 24, minute < 60, second < 60 (the day of the week is ignored).
// A null pointer is a failed check.
bool datetime_validate_datetime(const DateTime* datetime);

// 1 = Monday .. 7 = Sunday; exact for dates from 2000-03-01 to 2400-02-29.
utz_dayofweek_t utz_dayofweek(uint16_t y, uint8_t m, uint8_t d);
utz_date_t utz_date_init(uint16_t year, uint8_t month, uint8_t day);

#ifdef __cplusplus
}
#endif
