// Memory protection unit registers.
#include "chip_state.h"

namespace vantrel_chip {
void Mpu::reset() {
    ctrl = 0, rnr = 0, mair0 = 0, mair1 = 0;
    rbar.fill(0);
    rlar.fill(0);
}

uint32_t Mpu::read32(uint32_t offset) {
    switch (offset) {
        // This reports 8 in bits 15:8, matching the eight rbar/rlar slots.
        case 0x00: return 8U << 8;
        case 0x04: return ctrl;
        case 0x08: return rnr;
        case 0x30: return mair0;
        case 0x34: return mair1;
        default:
            // Offsets 0x0C and 0x10 use region rnr itself, while each later pair uses (rnr & ~3) +
            // alias; for example, with rnr = 5, offset 0x24 reaches region 7, and with rnr = 9,
            // offset 0x0C reads 0.
            if (offset >= 0x0C && offset <= 0x28) {
                uint32_t alias = (offset - 0x0C) / 8;
                uint32_t region = alias == 0 ? rnr : (rnr & ~3U) + alias;
                if (region >= 8) return 0;
                return ((offset - 0x0C) % 8 == 0) ? rbar[region] : rlar[region];
            }
            return 0;
    }
}

void Mpu::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x04: ctrl = value & 7U; break;
        // rnr accepts up to 255, but regions 8 and above read 0 and ignore writes.
        case 0x08: rnr = value & 0xFFU; break;
        case 0x30: mair0 = value; break;
        case 0x34: mair1 = value; break;
        default:
            if (offset >= 0x0C && offset <= 0x28) {
                uint32_t alias = (offset - 0x0C) / 8;
                uint32_t region = alias == 0 ? rnr : (rnr & ~3U) + alias;
                if (region >= 8) return;
                if ((offset - 0x0C) % 8 == 0)
                    rbar[region] = value & 0xFFFFFFFFU;
                else
                    rlar[region] = value & 0xFFFFFFEFU;  // bit 4 is reserved on this core; LIMIT is bits 31:5
            }
            break;
    }
}

// An out-of-range index gives an all-zero region instead of indexing the arrays.
ChipMpuRegion chip_mpu_region(int index) {
    Mpu& m = chip().mpu;
    if (index < 0 || index >= 8) return {0, 0};
    return {m.rbar[index], m.rlar[index]};
}
uint32_t chip_mpu_ctrl() { return chip().mpu.ctrl; }

}  // namespace vantrel_chip
