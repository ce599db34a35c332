// Tamper block and backup registers.
#include "chip_state.h"

namespace vantrel_chip {
// Zeroes all 32 backup registers and every control, filter, interrupt and status register.
void Tamp::backup_domain_reset() {
    bkp.fill(0);
    cr1 = cr2 = cr3 = fltcr = ier = sr = privcfgr = seccfgr = 0;
}

void Tamp::update_irq() { chip().nvic.set_line(4, (sr & ier) != 0); }

// Reads as 0 without the RTC clock; offsets 0x100–0x17C map to bkp[0..31], and 0x34 shows only the
// enabled status bits.
uint32_t Tamp::read32(uint32_t offset) {
    if (!rtc_clocked()) return 0;
    if (offset >= 0x100 && offset < 0x180) return bkp[(offset - 0x100) / 4];
    switch (offset) {
        case 0x00: return cr1;
        case 0x04: return cr2;
        case 0x08: return cr3;
        case 0x0C: return fltcr;
        case 0x20: return seccfgr;
        case 0x24: return privcfgr;
        case 0x2C: return ier;
        case 0x30: return sr;
        case 0x34: return sr & ier;
        default: return 0;
    }
}

// Writes are dropped unless the backup domain is writable and the RTC is clocked; at 0x3C each 1
// bit clears that status bit.
void Tamp::write32(uint32_t offset, uint32_t value) {
    if (!backup_writable() || !rtc_clocked()) return;
    if (offset >= 0x100 && offset < 0x180) {
        bkp[(offset - 0x100) / 4] = value;
        return;
    }
    switch (offset) {
        case 0x00: cr1 = value; break;
        case 0x04: cr2 = value; break;
        case 0x08: cr3 = value; break;
        case 0x0C: fltcr = value; break;
        case 0x20: seccfgr = value; break;
        case 0x24: privcfgr = value; break;
        case 0x2C: ier = value; update_irq(); break;
        case 0x3C: sr &= ~value; update_irq(); break;
        default: break;
    }
}

// Any index outside 0–31 reads 0, and this path skips the clock check.
uint32_t chip_backup_register(int index) { return index >= 0 && index < 32 ? chip().tamp.bkp[index] : 0; }

}  // namespace vantrel_chip
