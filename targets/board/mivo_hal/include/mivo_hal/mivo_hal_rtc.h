// The real-time clock on the 32.768 kHz crystal. It keeps running across
// resets; a first boot starts it at 2026-01-01 00:00:00.
#pragma once

#include <datetime/datetime.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

void mivo_hal_rtc_init_early(void);
void mivo_hal_rtc_deinit_early(void);
void mivo_hal_rtc_init(void);

// Thread context only. The date must lie in 2000..2099 with valid fields;
// the day of the week is computed, not taken from the argument.
void mivo_hal_rtc_set_datetime(const DateTime* datetime);
// A calendar whose registers hold no valid date (after a damaged backup
// domain, for example) reads as all zeros: month 0 marks the date invalid.
void mivo_hal_rtc_get_datetime(DateTime* datetime);
// As above, with the milliseconds of the current second (may be null).
void mivo_hal_rtc_get_datetime_ms(DateTime* datetime, uint16_t* millisecond);
// Seconds since 1970 of the current date and time; 0 while the calendar
// holds no valid date.
time_t mivo_hal_rtc_get_timestamp(void);

// The date and time in the calendar's BCD time and date register values
// (year 2000 + two digits, day of the week computed). False, with every
// field 0, when they name no valid instant: a digit above 9, month 0 or
// above 12, a day the month does not have, a time past 23:59:59.
bool mivo_hal_rtc_datetime_from_registers(uint32_t tr, uint32_t dr, DateTime* datetime);

#ifdef __cplusplus
}
#endif
