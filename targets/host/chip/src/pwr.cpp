// Power controller.
#include <algorithm>

#include "chip_state.h"

namespace vantrel_chip {
namespace {
// Times are in ns. A VOS change settles after 20 us, and a booster after 10 us.
constexpr uint64_t kUs = 1000;
constexpr uint64_t kVosSettleNs = 20 * kUs, kBoostSettleNs = 10 * kUs;
// PWR registers respond only while RCC enable bit 2 at offset 0x94 is set.
bool pwr_clocked() { return chip().rcc.clock_on(0x94, 2); }
}  // namespace

bool backup_writable() { return chip().pwr.dbp(); }
bool rtc_clocked() { return chip().rcc.clock_on(0xA8, 21); }

void Pwr::reset() {
    r_.fill(0);
    r_[0x0C / 4] = 0;
    vos_changed_ns_ = 0;
    // kNever marks a booster that is not switched on.
    boost_on_ns_ = kNever;
    usb_boost_on_ns_ = kNever;
    poll_.forget();
}

// BOOSTRDY: the booster settles once BOOSTEN is set and its clock runs.
uint64_t Pwr::boost_ready_at() const {
    // Ready at the later of the BOOSTEN edge and its clock being ready, plus 10 us. With the
    // booster on at 100 us and the clock ready at 105 us, it reads ready at 115 us.
    if (!(r_[0x0C / 4] & (1U << 18)) || boost_on_ns_ == kNever) return kNever;
    uint64_t clk = chip().rcc.boost_clock_ready_at();
    if (clk == kNever) return kNever;
    return std::max(boost_on_ns_, clk) + kBoostSettleNs;
}

bool Pwr::boost_ready() const { return pwr_clocked() && now_ns() >= boost_ready_at(); }

// USBBOOSTRDY: the USB PHY's booster, in range 1 or 2 only.
uint64_t Pwr::usb_boost_ready_at() const {
    // Needs bit 20 set and voltage range 1 or 2; in any other case it never reads ready.
    if (!(r_[0x0C / 4] & (1U << 20)) || usb_boost_on_ns_ == kNever || !high_range()) return kNever;
    return usb_boost_on_ns_ + kBoostSettleNs;
}

bool Pwr::usb_boost_ready() const { return now_ns() >= usb_boost_ready_at(); }

uint32_t Pwr::peek32(uint32_t offset) {
    if (!pwr_clocked() || offset >= r_.size() * 4) return 0;
    uint64_t t = now_ns();
    // vos_changed_ns_ of 0 means VOS never changed, so it is ready from the start; otherwise it is
    // ready 20 us after the change. write32 stores 1 for a change at time 0 to keep these two
    // cases apart.
    bool vos_ready = t >= vos_changed_ns_ + (vos_changed_ns_ == 0 ? 0 : kVosSettleNs);
    switch (offset) {
        case 0x0C: {
            // Ready bits 13 to 15 are computed on every read and never stored.
            uint32_t v = r_[0x0C / 4] & ~((1U << 13) | (1U << 14) | (1U << 15));
            if (vos_ready) v |= 1U << 15;
            if (t >= boost_ready_at()) v |= 1U << 14;
            if (t >= usb_boost_ready_at()) v |= 1U << 13;
            return v;
        }
        case 0x3C: {
            uint32_t v = 1U << 1;  // SMPS regulator
            // Offset 0x3C always shows bit 1. Once VOS has settled it also shows bit 15 and the
            // VOS level, and it mirrors bits 24-27 of the register at 0x10.
            if (vos_ready) v |= (1U << 15) | (r_[0x0C / 4] & (3U << 16));
            uint32_t svm = r_[0x10 / 4];
            if (svm & (1U << 24)) v |= 1U << 24;
            if (svm & (1U << 25)) v |= 1U << 25;
            if (svm & (1U << 26)) v |= 1U << 26;
            if (svm & (1U << 27)) v |= 1U << 27;
            return v;
        }
        default: return r_[offset / 4];
    }
}

uint32_t Pwr::read32(uint32_t offset) {
    uint32_t v = peek32(offset);
    // On a second identical read of either status word, virtual time runs to the earliest settle
    // point still ahead and the word is read again. If none lies ahead, the old value is returned.
    if ((offset == 0x0C || offset == 0x3C) && poll_.repeated(offset, v) && may_wait()) {
        uint64_t t = now_ns(), next = kNever;
        uint64_t vos_at = vos_changed_ns_ + kVosSettleNs;
        if (vos_changed_ns_ != 0 && vos_at > t) next = vos_at;
        for (uint64_t at : {boost_ready_at(), usb_boost_ready_at()})
            if (at != kNever && at > t && at < next) next = at;
        if (next != kNever) {
            vcpu_wait_for_event(next);
            v = peek32(offset);
            poll_.forget();
        }
    }
    return v;
}

void Pwr::write32(uint32_t offset, uint32_t value) {
    if (!pwr_clocked() || offset >= r_.size() * 4) return;
    poll_.forget();
    switch (offset) {
        case 0x0C: {
            uint32_t old = r_[0x0C / 4];
            // Time 0 is stored as 1, because 0 means no change.
            if ((old ^ value) & (3U << 16)) vos_changed_ns_ = now_ns() == 0 ? 1 : now_ns();
            // Start times are taken only on a 0-to-1 edge, so rewriting BOOSTEN keeps the original
            // start, and clearing it forgets the start.
            if ((value & (1U << 18)) && !(old & (1U << 18))) boost_on_ns_ = now_ns();
            if (!(value & (1U << 18))) boost_on_ns_ = kNever;
            if ((value & (1U << 20)) && !(old & (1U << 20))) usb_boost_on_ns_ = now_ns();
            if (!(value & (1U << 20))) usb_boost_on_ns_ = kNever;
            r_[0x0C / 4] = value & ~((1U << 13) | (1U << 14) | (1U << 15));
            break;
        }
        // Status offsets ignore writes.
        case 0x38: case 0x3C: case 0x40: case 0x44: break;  // status
        default: r_[offset / 4] = value; break;
    }
    if (offset == 0x2C) chip().ucpd1.pwr_changed();  // UCPDR: the dead-battery pull-downs
}

}  // namespace vantrel_chip
