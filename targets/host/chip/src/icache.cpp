// Instruction cache controller.
#include "chip_state.h"

namespace vantrel_chip {
uint32_t ICache::read32(uint32_t offset) {
    switch (offset) {
        case 0x00: return cr_;
        case 0x04: return sr_;
        case 0x08: return ier_;
        default: return 0;
    }
}

void ICache::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x00:
            // Invalidation completes at once here; BSYENDF reports it.
            if (value & 2U) sr_ |= 2U;
            cr_ = value & ~2U;
            break;
        case 0x08: ier_ = value & 6U; break;
        case 0x0C: sr_ &= ~(value & 6U); break;
        default: break;
    }
}

}  // namespace vantrel_chip
