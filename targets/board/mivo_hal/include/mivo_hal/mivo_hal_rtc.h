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
void mivo_hal_rtc_get_datetime(DateTime* datetime);
// As above, with the milliseconds of the current second (may be null).
void mivo_hal_rtc_get_datetime_ms(DateTime* datetime, uint16_t* millisecond);
// Seconds since 1970 of the current date and time.
time_t mivo_hal_rtc_get_timestamp(void);

#ifdef __cplusplus
}
#endif
