// Cycle counter.
#include "chip_state.h"

#include <algorithm>

namespace vantrel_chip {
void Dwt::reset() {
    ctrl_ = 0, base_cycles_ = 0, base_ns_ = now_ns(), hz_ = 0;
    last_read_access_ = ~uint64_t{0};
}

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
// A loop that does nothing but read the counter (a busy-wait delay) would
// cost a host call per 10 ns of virtual time: 135 ms of card power-up delay
// were 13 million of them. Back-to-back reads of the counter let virtual time
// run ahead by 1/64 of the time the loop has already spent (at most 10 us a
// read, never past the next device event), so a delay ends at most 1.6 %
// (and 10 us) late, in a few hundred reads.
uint32_t Dwt::read32(uint32_t offset) {
    if (offset == 0x4 && vcpu_is_running()) {
        Chip& c = chip();
        const uint64_t now = now_ns();
        // Back to back: no other access between, and no time but this read's.
        if (c.cpu_accesses == last_read_access_ + 1 && now - last_read_end_ns_ <= kCoreAccessNs && counting()) {
            const uint64_t step = std::min<uint64_t>((now - poll_since_ns_) / 64, 10000);
            if (step > kCoreAccessNs) vcpu_wait_for_event(now + step);
        } else {
            poll_since_ns_ = now;
        }
        last_read_access_ = c.cpu_accesses;
        last_read_end_ns_ = now_ns();
    }
    return peek32(offset);
}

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
