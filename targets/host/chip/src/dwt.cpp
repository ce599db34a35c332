// Cycle counter.
#include "chip_state.h"

namespace vantrel_chip {
void Dwt::reset() { ctrl_ = 0, base_cycles_ = 0, base_ns_ = now_ns(), hz_ = 0; }

bool Dwt::counting() const { return (ctrl_ & 1U) && (chip().dcb.demcr_ & (1U << 24)); }

uint64_t Dwt::cycles() const {
    if (!counting()) return base_cycles_;
    uint64_t t = now_ns();
    if (t <= base_ns_) return base_cycles_;
    if (!hz_) hz_ = chip().rcc.hclk_hz();
    return base_cycles_ + static_cast<uint64_t>((static_cast<unsigned __int128>(t - base_ns_) * hz_) / 1000000000U);
}

void Dwt::rebase() {
    base_cycles_ = cycles();
    base_ns_ = now_ns();
    hz_ = 0;
}

uint32_t Dwt::peek32(uint32_t offset) {
    switch (offset) {
        case 0x0: return ctrl_ | (4U << 28);
        case 0x4: return static_cast<uint32_t>(cycles());
        default: return 0;
    }
}
uint32_t Dwt::read32(uint32_t offset) { return peek32(offset); }

void Dwt::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x0:
            rebase();
            ctrl_ = value & 0x007FFFFFU;
            break;
        case 0x4:
            base_cycles_ = value;
            base_ns_ = now_ns();
            hz_ = 0;
            break;
        default: break;
    }
}

uint64_t chip_cycles() { return chip().dwt.cycles(); }

}  // namespace vantrel_chip
