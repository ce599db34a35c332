// The high-speed USB PHY's state.
#include "chip_state.h"

namespace vantrel_chip {
namespace {
// SYSCFG_OTGHSPHYCR.CLKSEL codes of the reference clocks the PHY accepts.
uint32_t clksel_hz(uint32_t code) {
    switch (code) {
        case 0x3: return 16000000;
        case 0x8: return 19200000;
        case 0x9: return 20000000;
        case 0xA: return 24000000;
        case 0xE: return 26000000;
        case 0xB: return 32000000;
        default: return 0;
    }
}
}  // namespace

UsbPhyState usb_phy_state() {
    Chip& c = chip();
    UsbPhyState s;
    s.supply_valid = (c.pwr.svmcr() & (1U << 28)) != 0;
    s.powered = (c.pwr.vosr() & (1U << 19)) && c.pwr.usb_boost_ready();
    s.bus_clocked = gate_open(gate(0x8C, 0x64, 15)) && gate_open(gate(0x8C, 0x64, 14));
    s.reference_hz = c.rcc.otg_hs_reference_hz();
    // SYSCFG is read as the firmware sees it: nothing while it is unclocked.
    const uint32_t cr = c.syscfg.read32(0x74);
    s.expected_hz = clksel_hz((cr >> 2) & 0xFU);
    s.enabled = (cr & 1U) != 0;
    return s;
}

ChipUsbPhy chip_usb_phy() {
    UsbPhyState s = usb_phy_state();
    ChipUsbPhy out;
    out.powered = s.supply_valid && s.powered;
    out.clocked = s.bus_clocked && s.reference_hz != 0;
    out.reference_hz = s.reference_hz;
    out.reference_matches = s.reference_hz != 0 && s.reference_hz == s.expected_hz;
    out.enabled = s.enabled;
    out.running = out.powered && out.clocked && out.reference_matches && out.enabled;
    return out;
}

}  // namespace vantrel_chip
