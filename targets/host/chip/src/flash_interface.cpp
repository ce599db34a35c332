// Flash interface registers.
#include "chip_state.h"

namespace vantrel_chip {
void FlashRegs::reset(uint32_t optr) {
    r_.fill(0);
    r_[0x00 / 4] = 0x00000000U;
    r_[0x28 / 4] = 0xC0000000U;  // LOCK, OPTLOCK
    r_[0x40 / 4] = optr;
    r_[0x44 / 4] = 0x0800007FU;
    r_[0x48 / 4] = 0x0BF9007FU;
}

uint32_t FlashRegs::read32(uint32_t offset) {
    if (offset >= r_.size() * 4) return 0;
    switch (offset) {
        case 0x08: case 0x0C: case 0x10: case 0x18: case 0x1C: return 0;  // key registers read as 0
        case 0x20: case 0x24: return 0;  // no operation is ever running: BSY and the error flags read 0
        default: return r_[offset / 4];
    }
}

void FlashRegs::write32(uint32_t offset, uint32_t value) {
    if (offset >= r_.size() * 4) return;
    switch (offset) {
        case 0x00: r_[0] = value & 0x0000790FU; break;
        case 0x40: break;  // option bytes change only through programming
        default: r_[offset / 4] = value; break;
    }
}

}  // namespace vantrel_chip
