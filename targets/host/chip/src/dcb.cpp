// Debug control block.
#include "chip_state.h"

namespace vantrel_chip {
// DHCSR bit 0 follows the config's debugger_attached flag and bit 16 always reads set. Only bits
// 0x2E are stored.
uint32_t Dcb::read32(uint32_t offset) {
    switch (offset) {
        case 0x0: return (dhcsr_ & 0x2EU) | (chip().config.debugger_attached ? 1U : 0U) | (1U << 16);
        case 0xC: return demcr_;
        default: return 0;
    }
}

// DHCSR writes need the 0xA05F key. DEMCR changes rebase the DWT first, because TRCENA gates cycle
// counting.
void Dcb::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x0:
            if ((value >> 16) == 0xA05FU) dhcsr_ = value & 0x2EU;
            break;
        case 0xC:
            chip().dwt.rebase();
            demcr_ = value & 0x010F0FF1U;
            break;
        default: break;
    }
}

}  // namespace vantrel_chip
