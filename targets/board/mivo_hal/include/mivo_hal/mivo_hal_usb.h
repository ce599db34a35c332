// The high-speed USB PHY. Nothing in this system talks USB; the PHY is
// powered and clocked so that its pins are in a defined state.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Supply, booster, 16 MHz reference from HSE, PHY and controller clocks, and
// the two data pins.
void mivo_hal_usb_init(void);

#ifdef __cplusplus
}
#endif
