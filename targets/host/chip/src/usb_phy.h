// The high-speed USB PHY: no registers of its own, but a state that follows
// from its supply (PWR), its reference clock (RCC, SYSCFG) and its enable.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

struct UsbPhyState {
    bool supply_valid = false;    // PWR_SVMCR.USV: VDDUSB isolation removed
    bool powered = false;         // PWR_VOSR.USBPWREN with the USB booster ready
    bool bus_clocked = false;     // OTGHSPHYEN and OTGEN on, out of reset
    uint32_t reference_hz = 0;    // what RCC_CCIPR2.OTGHSSEL delivers, 0 if not running
    uint32_t expected_hz = 0;     // what SYSCFG_OTGHSPHYCR.CLKSEL tells the PHY to expect
    bool enabled = false;         // SYSCFG_OTGHSPHYCR.EN
};

UsbPhyState usb_phy_state();

}  // namespace vantrel_chip
