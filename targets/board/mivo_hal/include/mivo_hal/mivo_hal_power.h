// Power and reset lines of the board's other chips.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Resets the whole device (a system reset request).
void mivo_hal_power_reset(void) __attribute__((noreturn));

// Resets the Si917 coprocessor through its reset line (PA4): into its UART
// bootloader when `bootloader` (the boot strap PC7 held low through the
// reset, then 150 ms for the bootloader to come up), else into its normal
// firmware. Both lines are released (analog) afterwards. Blocks about 20 ms,
// or 170 ms for the bootloader.
void mivo_hal_power_reset_917(bool bootloader);

#ifdef __cplusplus
}
#endif
