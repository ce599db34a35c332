// SysTick timer.
#include "chip_state.h"

namespace vantrel_chip {
// Bit 2 of CTRL selects HCLK. Otherwise bits 22–23 of the RCC register at 0xE0 pick 32000 Hz,
// 32768 Hz, or (for any other value) HCLK/8.
static uint64_t systick_clock_hz(uint32_t ctrl) {
    Rcc& r = chip().rcc;
    if (ctrl & 4U) return r.hclk_hz();
    switch ((r.peek32(0xE0) >> 22) & 3U) {
        case 1: return 32000;
        case 2: return 32768;
        default: return r.hclk_hz() / 8;
    }
}

void SysTickModel::reset() {
    ctrl_ = 0, load_ = 0, base_val_ = 0, base_ns_ = now_ns(), base_crossings_ = 0, seen_crossings_ = 0;
}

// Counts elapsed ticks as elapsed ns × clock Hz / 1e9, with a 128-bit product so that long runs
// cannot overflow; for example, 1 ms at 160 MHz gives 160000. A disabled counter reports 0, which
// freezes it.
uint64_t SysTickModel::ticks_since_base() const {
    if (!(ctrl_ & 1U)) return 0;
    uint64_t t = now_ns();
    if (t <= base_ns_) return 0;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(t - base_ns_) * systick_clock_hz(ctrl_)) / 1000000000U);
}

// Counts down from base_val_; a counter at zero reloads LOAD on the next tick. With load 9 and
// base 0: after 1 tick the value is 9, after 10 ticks it is 0 with one crossing, and after 11
// ticks it is 9 again.
uint32_t SysTickModel::current_val(uint64_t* crossings) const {
    uint64_t n = ticks_since_base();
    uint64_t v0 = base_val_, l = load_;
    *crossings = base_crossings_;
    if (n == 0) return static_cast<uint32_t>(v0);
    // With LOAD 0 the counter runs down once and stays at 0.
    if (l == 0) return v0 > n ? static_cast<uint32_t>(v0 - n) : 0;
    uint64_t z0 = v0 > 0 ? v0 : l + 1;
    if (n < z0) return static_cast<uint32_t>(v0 > 0 ? v0 - n : l - (n - 1));
    // m counts the ticks after the first arrival at zero, and every further LOAD+1 ticks adds one
    // more crossing.
    uint64_t m = n - z0;
    *crossings += 1 + m / (l + 1);
    uint64_t r = m % (l + 1);
    return r == 0 ? 0 : static_cast<uint32_t>(l + 1 - r);
}

// Folds the ticks elapsed so far into the base, so that a new clock rate applies only from now on.
void SysTickModel::rebase() {
    uint64_t crossings;
    base_val_ = current_val(&crossings);
    base_crossings_ = crossings;
    base_ns_ = now_ns();
}

uint32_t SysTickModel::peek32(uint32_t offset) {
    uint64_t crossings;
    uint32_t val = current_val(&crossings);
    switch (offset) {
        // COUNTFLAG (bit 16) reads as set while more zero crossings have happened than were
        // counted at the last CTRL read.
        case 0x0: return ctrl_ | (crossings > seen_crossings_ ? 1U << 16 : 0);
        case 0x4: return load_;
        case 0x8: return val;
        // CALIB is built from the non-HCLK clock choice: the tick count per 10 ms (hz/100), cut to
        // 24 bits, with bit 30 always set.
        case 0xC: return 0x40000000U | (static_cast<uint32_t>(systick_clock_hz(0) / 100) & 0xFFFFFFU);
        default: return 0;
    }
}

// Reading CTRL records the current crossing count, so COUNTFLAG reads clear until the next
// crossing.
uint32_t SysTickModel::read32(uint32_t offset) {
    uint32_t v = peek32(offset);
    if (offset == 0x0) {
        uint64_t crossings;
        current_val(&crossings);
        seen_crossings_ = crossings;  // COUNTFLAG clears on read
    }
    return v;
}

void SysTickModel::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x0:
            // Settles the ticks counted under the old enable and clock setting before CTRL
            // changes, so disabling the counter freezes the value it has reached.
            rebase();
            ctrl_ = value & 7U;
            base_ns_ = now_ns();
            break;
        case 0x4: load_ = value & 0xFFFFFFU; break;
        case 0x8: {
            uint64_t crossings;
            current_val(&crossings);
            // Writing VAL with any value zeroes the counter and clears COUNTFLAG.
            base_val_ = 0, base_ns_ = now_ns(), base_crossings_ = crossings, seen_crossings_ = crossings;
            break;
        }
        default: break;
    }
}

}  // namespace vantrel_chip
