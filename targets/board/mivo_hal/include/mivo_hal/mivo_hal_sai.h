// The audio serial interface SAI1, block A, towards the NS4168 amplifier.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Stops block A, then configures it as I2S master transmitter at 44.1 kHz
// (16-bit stereo in two 32-bit slots) from the 160 MHz PLL1 P output, and
// logs the divider and the frequency error. The block is left stopped.
void mivo_hal_sai_init(void);

#ifdef __cplusplus
}
#endif
