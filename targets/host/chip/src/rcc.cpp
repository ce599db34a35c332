// Reset and clock control.
//
// Oscillator ready flags are derived from virtual time: an oscillator switched
// on at t is ready at t + its start-up time (a PLL once its source is ready
// and it has locked). The system clock switch happens when the target source
// is ready, at once or by a scheduled event. Whoever counts core cycles
// (SysTick, DWT) is rebased just before HCLK changes.
#include <math.h>

#include "chip_state.h"

namespace vantrel_chip {
namespace {
// Indexed by an MSI range field. Range index 4, used when the selection bit is clear, gives 4 MHz.
constexpr uint32_t kMsiRanges[16] = {48000000, 24000000, 16000000, 12000000, 4000000, 2000000, 1330000, 1000000,
                                     3072000,  1536000,  1024000,  768000,   400000,  200000,  133000,  100000};
constexpr uint64_t kUs = 1000;

// Ties an oscillator to its on and ready bits in the register at offset 0 and to its start-up time
// in ns.
struct OscBit {
    Osc osc;
    int on_bit;
    int rdy_bit;
    uint64_t startup_ns;
};
// The zero start-up of HSE and the PLLs is never read: ready_at takes HSE timing from bit 18 or
// the config, and PLL lock from kPllLockNs.
const OscBit kCrOscs[] = {
    {Osc::MSIS, 0, 2, 5 * kUs},   {Osc::MSIK, 4, 5, 5 * kUs},    {Osc::HSI16, 8, 10, 3 * kUs},
    {Osc::HSI48, 12, 13, 4 * kUs}, {Osc::SHSI, 14, 15, 4 * kUs}, {Osc::HSE, 16, 17, 0},
    {Osc::PLL1, 24, 25, 0},       {Osc::PLL2, 26, 27, 0},       {Osc::PLL3, 28, 29, 0},
};
constexpr uint64_t kPllLockNs = 40 * kUs;
constexpr uint32_t kBoosterNeededAboveHz = 50000000;
constexpr uint32_t kRstrFirst = 0x60, kRstrLast = 0x80;

// HPRE values below 8 divide by 1, and 8 to 15 divide by 2, 4, 8, 16, 64, 128, 256 and 512, with
// no 32.
uint32_t hpre_div(uint32_t v) {
    static const uint32_t d[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (v & 8U) ? d[v & 7U] : 1;
}
// PPRE values below 4 divide by 1, and 4 to 7 divide by 2, 4, 8 and 16.
uint32_t ppre_div(uint32_t v) { return (v & 4U) ? (2U << (v & 3U)) : 1; }
}  // namespace

void Rcc::reset(ResetKind kind) {
    // The id is dropped without cancelling.
    if (switch_event_ != 0) switch_event_ = 0;  // events of the last run are gone with it
    r_.fill(0);
    r_[0x00 / 4] = 0x00000011U;  // MSIS and MSIK on
    r_[0x08 / 4] = 0x44000000U;
    r_[0x10 / 4] = 0x00100000U;
    r_[0x34 / 4] = r_[0x3C / 4] = r_[0x44 / 4] = 0x01010280U;
    r_[0x88 / 4] = 0xC0000100U;
    r_[0x8C / 4] = 0xC0000000U;
    r_[0x90 / 4] = 0xC0000000U;
    r_[0x94 / 4] = 0x80000000U;
    for (uint32_t off = 0xB0; off <= 0xD0; off += 4) r_[off / 4] = 0xFFFFFFFFU;
    // Only MSIS and MSIK count as on after reset; an on time of 0 makes ready_at treat them as
    // ready at once.
    on_at_.fill(kNever);
    on_at_[(int)Osc::MSIS] = 0;
    on_at_[(int)Osc::MSIK] = 0;
    sws_ = 0;
    // Bumping clock_gen_ makes the next clock query recompute the memo.
    clock_gen_++;
    poll_.forget();
    switch (kind) {
        // A power-on reset replaces the reset flags; software and pin resets add to them.
        case ResetKind::PowerOn: csr_flags = (1U << 27) | (1U << 26); break;  // BOR + pin
        case ResetKind::Software: csr_flags |= (1U << 28) | (1U << 26); break;
        case ResetKind::Pin: csr_flags |= 1U << 26; break;
    }
    // The LSE and LSI live in the backup domain and keep running across resets.
    if (bdcr & 1U) lse_on_ns = 0;
}

void Rcc::backup_domain_reset() {
    bdcr = 0;
    lse_dead = false;
}

// Gives the ns time at which an oscillator is or will be ready, or kNever if it is off or cannot
// start. Callers compare the result with now_ns.
uint64_t Rcc::ready_at(Osc osc) const {
    switch (osc) {
        case Osc::LSE: {
            if (!(bdcr & 1U) || lse_dead || chip().config.lse_broken) return kNever;
            // With BDCR bit 2 set the start-up is 1 ms; otherwise the configured time is used.
            // lse_on_ns 0 means ready from the start.
            uint64_t startup = (bdcr & 4U) ? 1000 * kUs : chip().config.lse_startup_ns;
            return lse_on_ns == 0 ? 0 : lse_on_ns + startup;
        }
        case Osc::LSI: return (bdcr & (1U << 26)) ? 0 : kNever;
        case Osc::PLL1: case Osc::PLL2: case Osc::PLL3: {
            uint64_t on = on_at_[(int)osc];
            if (on == kNever) return kNever;
            // The PLLn configuration is at 0x28 + 4(n - 1), and its low two bits pick the source.
            // The PLL locks 40 us after the later of its enable and its source being ready. On at
            // 10 us, with HSI16 ready at 13 us, it locks at 53 us.
            uint32_t cfg = r_[(0x28 + 4 * ((int)osc - (int)Osc::PLL1)) / 4];
            Osc src;
            switch (cfg & 3U) {
                case 1: src = Osc::MSIS; break;
                case 2: src = Osc::HSI16; break;
                case 3: src = Osc::HSE; break;
                default: return kNever;
            }
            uint64_t s = ready_at(src);
            if (s == kNever) return kNever;
            return (s > on ? s : on) + kPllLockNs;
        }
        default: {
            uint64_t on = on_at_[(int)osc];
            if (on == kNever) return kNever;
            // HSE takes 10 us when bit 18 of the register at offset 0 is set, and the configured
            // start-up otherwise.
            if (osc == Osc::HSE) return on + ((r_[0] & (1U << 18)) ? 10 * kUs : chip().config.hse_startup_ns);
            for (const auto& o : kCrOscs)
                if (o.osc == osc) return on == 0 ? 0 : on + o.startup_ns;
            return kNever;
        }
    }
}

uint32_t Rcc::osc_hz(Osc osc) const {
    switch (osc) {
        // Bit 23 of the register at 0x08 selects the programmed range field; otherwise index 4 is
        // used.
        case Osc::MSIS: return kMsiRanges[(r_[0x08 / 4] & (1U << 23)) ? (r_[0x08 / 4] >> 28) : 4];
        case Osc::MSIK: return kMsiRanges[(r_[0x08 / 4] & (1U << 23)) ? ((r_[0x08 / 4] >> 24) & 15U) : 4];
        case Osc::HSI16: return 16000000;
        case Osc::HSI48: return 48000000;
        case Osc::SHSI: return 48000000;
        case Osc::HSE: return chip().config.hse_hz;
        case Osc::LSE: return 32768;
        case Osc::LSI: return 32000;
        case Osc::PLL1: case Osc::PLL2: case Osc::PLL3: {
            int i = (int)osc - (int)Osc::PLL1;
            uint32_t cfg = r_[(0x28 + 4 * i) / 4];
            uint32_t divr = r_[(0x34 + 8 * i) / 4];
            uint32_t frac = (r_[(0x38 + 8 * i) / 4] >> 3) & 0x1FFFU;
            uint32_t src;
            switch (cfg & 3U) {
                case 1: src = osc_hz(Osc::MSIS); break;
                case 2: src = 16000000; break;
                case 3: src = chip().config.hse_hz; break;
                default: return 0;
            }
            double m = ((cfg >> 8) & 15U) + 1.0;
            // The output is src / (M + 1) * (N + 1, plus FRACN / 8192 when cfg bit 4 is set) / (R
            // + 1). With 16 MHz, M 0, N 9 and R 0, that gives 160 MHz. Readiness is not checked
            // here.
            double n = (divr & 0x1FFU) + 1.0 + ((cfg & (1U << 4)) ? frac / 8192.0 : 0.0);
            double r = ((divr >> 24) & 0x7FU) + 1.0;
            return static_cast<uint32_t>(llround(src / m * n / r));
        }
        default: return 0;
    }
}

// Recomputes SYSCLK, HCLK and PCLK1-3 only when clock_gen_ has moved since the last time. SYSCLK
// follows sws_, the source actually switched in, not the requested SW.
void Rcc::refresh_bus_memo() const {
    if (bus_memo_gen_ == clock_gen_) return;
    sysclk_memo_ = target_sysclk_hz(sws_);
    hclk_memo_ = sysclk_memo_ / hpre_div(r_[0x20 / 4] & 15U);
    for (int bus = 1; bus <= 3; bus++) {
        // The APB1 and APB2 prescalers are bits 4-6 and 8-10 of the register at 0x20, and APB3 is
        // bits 4-6 of 0x24. Index 0 of pclk_memo_ is unused.
        uint32_t v = bus == 1 ? (r_[0x20 / 4] >> 4) : bus == 2 ? (r_[0x20 / 4] >> 8) : (r_[0x24 / 4] >> 4);
        pclk_memo_[static_cast<size_t>(bus)] = hclk_memo_ / ppre_div(v & 7U);
    }
    bus_memo_gen_ = clock_gen_;
}

uint32_t Rcc::sysclk_hz() const {
    refresh_bus_memo();
    return sysclk_memo_;
}

uint32_t Rcc::hclk_hz() const {
    refresh_bus_memo();
    return hclk_memo_;
}

uint32_t Rcc::pclk_hz(int bus) const {
    refresh_bus_memo();
    return bus >= 1 && bus <= 3 ? pclk_memo_[static_cast<size_t>(bus)] : 0;
}

uint32_t Rcc::usart_kernel_hz(int port) const {
    // Port 5 takes its selector from bits 16-17 of 0xE4, and the other ports from bits 2*port of
    // 0xE0. On selection 0, port 0 gets PCLK2 and the rest get PCLK1. An unready HSI16 or LSE
    // gives 0 Hz.
    uint32_t sel = port == 5 ? (r_[0xE4 / 4] >> 16) & 3U : (r_[0xE0 / 4] >> (2 * port)) & 3U;
    switch (sel) {
        case 0: return pclk_hz(port == 0 ? 2 : 1);
        case 1: return sysclk_hz();
        case 2: return ready(Osc::HSI16) ? 16000000 : 0;
        default: return ready(Osc::LSE) ? 32768 : 0;
    }
}

bool gate_open(const Gate& g) {
    // Always-on gates ignore the RCC; any other block needs its enable bit set and its reset bit
    // clear.
    if (g.always_on) return true;
    const Rcc& r = chip().rcc;
    return r.clock_on(g.enr_offset, g.bit) && !r.in_reset(g.rstr_offset, g.bit);
}

bool gate_in_reset(const Gate& g) { return !g.always_on && chip().rcc.in_reset(g.rstr_offset, g.bit); }

uint32_t Rcc::rng_kernel_hz() const {
    switch ((r_[0xE4 / 4] >> 12) & 3U) {
        case 0: return ready(Osc::HSI48) ? 48000000 : 0;
        // Selection 1 gives HSI48 halved, and selection 3 gives no clock.
        case 1: return ready(Osc::HSI48) ? 24000000 : 0;
        case 2: return ready(Osc::HSI16) ? 16000000 : 0;
        default: return 0;
    }
}

// i is 0 for PLL1. osc_hz already divides by R, so the result is scaled by R / P: a 160 MHz output
// with R divider 1 and P divider 2 gives 80 MHz. The result is 0 unless the PLL is ready and cfg
// bit 16 is set.
uint32_t Rcc::pll_p_hz(int i) const {
    const Osc pll = static_cast<Osc>((int)Osc::PLL1 + i);
    const uint32_t cfg = r_[(0x28 + 4 * i) / 4];
    if (!ready(pll) || !(cfg & (1U << 16))) return 0;
    // The PLL's R output with R replaced by P.
    const uint32_t divr = r_[(0x34 + 8 * i) / 4];
    const uint64_t r = ((divr >> 24) & 0x7FU) + 1, p = ((divr >> 9) & 0x7FU) + 1;
    return static_cast<uint32_t>(uint64_t(osc_hz(pll)) * r / p);
}

uint32_t Rcc::sai1_kernel_hz() const {
    switch ((r_[0xE4 / 4] >> 5) & 7U) {
        // pll_p_hz takes a 0-based index, so selection 0 is PLL2 P and selection 2 is PLL1 P.
        case 0: return pll_p_hz(1);
        case 1: return pll_p_hz(2);
        case 2: return pll_p_hz(0);
        case 4: return ready(Osc::HSI16) ? 16000000 : 0;
        default: return 0;  // AUDIOCLK: no external audio clock on this board
    }
}

uint32_t Rcc::otg_hs_reference_hz() const {
    const uint32_t hse = ready(Osc::HSE) ? osc_hz(Osc::HSE) : 0;
    // Selections 2 and 3 halve their source, and an unready HSE gives 0.
    switch ((r_[0xE4 / 4] >> 30) & 3U) {
        case 0: return hse;
        case 1: return pll_p_hz(0);
        case 2: return hse / 2;
        default: return pll_p_hz(0) / 2;
    }
}

uint64_t Rcc::boost_clock_ready_at() const {
    Osc src;
    switch (r_[0x28 / 4] & 3U) {
        case 1: src = Osc::MSIS; break;
        case 2: src = Osc::HSI16; break;
        case 3: src = Osc::HSE; break;
        default: return kNever;
    }
    // The booster needs 4 to 16 MHz after the PLL1MBOOST divider.
    static const uint32_t kDiv[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 16, 16, 16, 16, 16, 16, 16};
    // Fields 8 to 15 all divide by 16. With MSIS at 48 MHz and field 2, the result is 12 MHz,
    // which is accepted; 48 MHz with field 0 gives kNever.
    uint32_t hz = osc_hz(src) / kDiv[(r_[0x28 / 4] >> 12) & 15U];
    if (hz < 4000000 || hz > 16000000) return kNever;
    return ready_at(src);
}

// SW 0 is MSIS, 1 is HSI16, 2 is HSE and 3 is PLL1; readiness is not checked.
uint32_t Rcc::target_sysclk_hz(uint32_t sw) const {
    switch (sw) {
        case 0: return osc_hz(Osc::MSIS);
        case 1: return osc_hz(Osc::HSI16);
        case 2: return osc_hz(Osc::HSE);
        default: return osc_hz(Osc::PLL1);
    }
}

bool Rcc::clock_on(uint32_t enr_offset, uint32_t bit) const { return (r_[enr_offset / 4] >> bit) & 1U; }
bool Rcc::in_reset(uint32_t rstr_offset, uint32_t bit) const { return (r_[rstr_offset / 4] >> bit) & 1U; }

// Reads with no side effects. Ready bits and SWS are computed at read time and never stored in r_.
// Bits 8-15 of 0xF4 read back as written, combined with csr_flags and fixed bits.
uint32_t Rcc::peek32(uint32_t offset) {
    if (offset >= 0x120) return 0;
    switch (offset) {
        case 0x00: {
            uint32_t v = r_[0];
            for (const auto& o : kCrOscs)
                if (ready(o.osc)) v |= 1U << o.rdy_bit;
            return v;
        }
        case 0x1C: return (r_[0x1C / 4] & ~0xCU) | (sws_ << 2);
        case 0xF0: {
            uint32_t v = bdcr & ~((1U << 1) | (1U << 11) | (1U << 27));
            if (ready(Osc::LSE)) v |= 1U << 1;
            if (ready(Osc::LSE) && (bdcr & (1U << 7))) v |= 1U << 11;
            if (ready(Osc::LSI)) v |= 1U << 27;
            return v;
        }
        case 0xF4: return (r_[0xF4 / 4] & 0x0000FF00U) | csr_flags | 0x00006600U;
        default: return r_[offset / 4];
    }
}

uint32_t Rcc::read32(uint32_t offset) {
    uint32_t v = peek32(offset);
    // A second identical read of a register whose flags wait for an oscillator:
    // let time run to the moment the next flag changes.
    if ((offset == 0x00 || offset == 0x1C || offset == 0xF0) && poll_.repeated(offset, v) && may_wait()) {
        uint64_t next = kNever, t = now_ns();
        // Every oscillator is scanned, not only those this register shows, to find the earliest
        // future ready time.
        for (int i = 0; i < (int)Osc::Count; i++) {
            uint64_t r = ready_at(static_cast<Osc>(i));
            if (r != kNever && r > t && r < next) next = r;
        }
        if (next != kNever) {
            vcpu_wait_for_event(next);
            v = peek32(offset);
            poll_.forget();
        } else if (const char* flag = stuck_flag(offset)) {
            vcpu_poll_stuck(flag, poll_.since_ns);
        }
    }
    return v;
}

// The flag of a register that a driver may be waiting for and that no
// passing of time will set: an oscillator that is on but never gets ready
// (a dead crystal), a clock switch to such a source. Null when none.
const char* Rcc::stuck_flag(uint32_t offset) const {
    // Listed in kCrOscs order, so kCrReady[i] belongs to kCrOscs[i].
    static const char* const kCrReady[] = {"RCC_CR.MSISRDY", "RCC_CR.MSIKRDY", "RCC_CR.HSIRDY",
                                           "RCC_CR.HSI48RDY", "RCC_CR.SHSIRDY", "RCC_CR.HSERDY",
                                           "RCC_CR.PLL1RDY",  "RCC_CR.PLL2RDY", "RCC_CR.PLL3RDY"};
    switch (offset) {
        case 0x00:
            for (size_t i = 0; i < sizeof kCrOscs / sizeof kCrOscs[0]; i++) {
                if ((r_[0] & (1U << kCrOscs[i].on_bit)) && ready_at(kCrOscs[i].osc) == kNever) return kCrReady[i];
            }
            return nullptr;
        case 0x1C: {
            static const Osc kSrc[4] = {Osc::MSIS, Osc::HSI16, Osc::HSE, Osc::PLL1};
            uint32_t target = r_[0x1C / 4] & 3U;
            // A switch is stuck only when the requested source differs from the running one and
            // will never become ready.
            return target != sws_ && ready_at(kSrc[target]) == kNever ? "RCC_CFGR1.SWS" : nullptr;
        }
        case 0xF0: return (bdcr & 1U) && ready_at(Osc::LSE) == kNever ? "RCC_BDCR.LSERDY" : nullptr;
        default: return nullptr;
    }
}

void Rcc::set_cr(uint32_t value) {
    const uint32_t old = r_[0];
    const uint32_t pll_src = r_[0x28 / 4] & 3U;
    // Time 0 is stored as 1 so that a switch-on at time 0 still waits its start-up; ready_at
    // treats 0 as ready at once.
    const uint64_t t = now_ns() == 0 ? 1 : now_ns();
    uint32_t rdy_mask = 0;
    for (size_t i = 0; i < sizeof kCrOscs / sizeof kCrOscs[0]; i++) {
        const OscBit& o = kCrOscs[i];
        const uint32_t bit = 1U << o.on_bit;
        rdy_mask |= 1U << o.rdy_bit;
        if ((old & bit) == (value & bit)) continue;
        const size_t idx = static_cast<size_t>(o.osc);
        if ((value & bit) != 0) {
            on_at_[idx] = t;
            continue;
        }
        // The running system clock and the source of a running PLL1 that
        // feeds it cannot be switched off.
        bool in_use = (o.osc == Osc::MSIS && sws_ == 0) || (o.osc == Osc::HSI16 && sws_ == 1) ||
                      (o.osc == Osc::HSE && sws_ == 2) || (o.osc == Osc::PLL1 && sws_ == 3) ||
                      (sws_ == 3 && ((o.osc == Osc::MSIS && pll_src == 1) || (o.osc == Osc::HSI16 && pll_src == 2) ||
                                     (o.osc == Osc::HSE && pll_src == 3)));
        // For example, with sws_ 3 and PLL1 fed by HSI16 (pll_src 2), clearing the HSI16 bit
        // leaves it set.
        if (in_use)
            value |= bit;
        else
            on_at_[idx] = kNever;
    }
    if (old & (1U << 19)) value |= 1U << 19;  // CSSON stays on until reset
    // Ready bits are never stored, because peek32 derives them.
    r_[0] = value & ~rdy_mask;
}

// Does nothing when SW already matches sws_. If the target is not ready, a switch_event is set for
// its ready time and the switch is retried then; a source that never becomes ready leaves the
// switch waiting.
void Rcc::apply_switch() {
    uint32_t target = r_[0x1C / 4] & 3U;
    if (target == sws_) return;
    static const Osc kSrc[4] = {Osc::MSIS, Osc::HSI16, Osc::HSE, Osc::PLL1};
    if (!ready(kSrc[target])) {
        uint64_t at = ready_at(kSrc[target]);
        if (at != kNever) switch_event_ = vcpu_event_schedule(at, switch_event, this);
        return;
    }
    // Range 1 and 2 need the EPOD booster ready before the system clock goes
    // above 50 MHz; without it the core's logic is not specified to work.
    const uint32_t hz = target_sysclk_hz(target);
    if (hz > kBoosterNeededAboveHz && chip().pwr.high_range() && !chip().pwr.boost_ready()) {
        violation("system clock switched to %u Hz without the EPOD booster ready (PWR_VOSR.BOOSTEN/BOOSTRDY)", hz);
        // A refused switch is not retried until SW is written again.
        return;
    }
    // Cycle counters are rebased before sws_ changes, because HCLK follows sws_.
    notify_core_clock_change();
    sws_ = target;
    clock_gen_++;
}

void Rcc::switch_event(void* self) {
    auto* r = static_cast<Rcc*>(self);
    r->switch_event_ = 0;
    r->apply_switch();
}

void Rcc::write32(uint32_t offset, uint32_t value) {
    if (offset >= 0x120) return;
    poll_.forget();
    // Every write bumps clock_gen_, so the clock memo is recomputed after any register change.
    clock_gen_++;
    Chip& c = chip();
    switch (offset) {
        case 0x00: set_cr(value); break;
        case 0x1C:
            // The SWS bits are read-only. Writing SW cancels any pending switch event before
            // trying again.
            r_[0x1C / 4] = value & ~0xCU;
            if (switch_event_ != 0) vcpu_event_cancel(switch_event_), switch_event_ = 0;
            apply_switch();
            break;
        case 0x20:
            // Core counters are rebased only when the HPRE field (bits 0-3) changes.
            if ((value & 15U) != (r_[0x20 / 4] & 15U)) notify_core_clock_change();
            r_[0x20 / 4] = value;
            break;
        case 0x54: break;  // CIFR is read-only
        // Ones written at 0x58 clear the same bits of the flags at 0x54.
        case 0x58: r_[0x54 / 4] &= ~value; break;
        case 0xF0: {
            if (!backup_writable()) break;
            uint32_t old = bdcr;
            if (value & (1U << 16)) {  // BDRST
                // The RTC is brought up to now before the backup domain changes.
                c.rtc.advance_to(now_ns());
                backup_domain_reset();
                c.rtc.backup_domain_reset();
                c.tamp.backup_domain_reset();
                // After the domain reset only BDRST reads back.
                bdcr = 1U << 16;
                break;
            }
            c.rtc.advance_to(now_ns());
            uint32_t v = value & ~((1U << 1) | (1U << 11) | (1U << 27) | (1U << 6));
            v |= old & (1U << 6);                                  // LSECSSD is set by hardware only
            if (!(v & (1U << 5))) v &= ~(1U << 6);                 // ...and goes with LSECSSON
            if ((old & (3U << 8)) != 0) v = (v & ~(3U << 8)) | (old & (3U << 8));  // RTCSEL is set once
            // Only the LSE's 0-to-1 edge stamps its start, with time 0 stored as 1. This edge also
            // revives a dead LSE.
            if ((v & 1U) && !(old & 1U)) lse_on_ns = now_ns() == 0 ? 1 : now_ns(), lse_dead = false;
            bdcr = v;
            break;
        }
        case 0xF4:
            // RMVF clears the reset flags, and only bits 8-15 are stored.
            if (value & (1U << 23)) csr_flags = 0;  // RMVF
            r_[0xF4 / 4] = value & 0x0000FF00U;
            break;
        default:
            r_[offset / 4] = value;
            if (offset >= kRstrFirst && offset <= kRstrLast) {
                reset_held_blocks();
            }
            break;
    }
}

void Rcc::lse_fail(bool recovers) {
    Chip& c = chip();
    c.rtc.advance_to(now_ns());
    // A failure that does not recover marks the LSE dead, so ready_at gives kNever until the
    // domain is reset or the LSE is switched on again. With bit 5 set, bit 6 is raised and
    // interrupts 4 and 125 are pended.
    if (!recovers) lse_dead = true;
    if (bdcr & (1U << 5)) {
        bdcr |= 1U << 6;
        c.nvic.set_pending(16 + 4);    // TAMP
        c.nvic.set_pending(16 + 125);  // LSECSSD
    }
}

void Rcc::hse_fail() {
    // Ignored unless HSE is on.
    if (!(r_[0] & (1U << 16))) return;
    clock_gen_++;
    bool css = (r_[0] & (1U << 19)) != 0;
    uint32_t pll_src = r_[0x28 / 4] & 3U;
    // If HSE drives the system clock directly or through PLL1, the clock falls back to MSIS and SW
    // is cleared. A PLL1 fed from HSE is switched off only in that case.
    if (sws_ == 2 || (sws_ == 3 && pll_src == 3)) {
        notify_core_clock_change();
        sws_ = 0;
        r_[0x1C / 4] &= ~3U;
        if (pll_src == 3) r_[0] &= ~(1U << 24), on_at_[(int)Osc::PLL1] = kNever;
    }
    r_[0] &= ~(1U << 16);
    on_at_[(int)Osc::HSE] = kNever;
    // With CSSON set, bit 10 at 0x54 is raised and exception 2 is pended.
    if (css) {
        r_[0x54 / 4] |= 1U << 10;
        chip().nvic.set_pending(2);
    }
}

void chip_inject_hse_failure() { chip().rcc.hse_fail(); }
void chip_inject_lse_failure(bool lse_recovers) { chip().rcc.lse_fail(lse_recovers); }
uint32_t chip_core_clock_hz() { return chip().rcc.hclk_hz(); }
uint32_t chip_sysclk_hz() { return chip().rcc.sysclk_hz(); }

// Called before HCLK changes so that SysTick and the DWT rebase their cycle counts.
void notify_core_clock_change() {
    Chip& c = chip();
    c.systick.rebase();
    c.dwt.rebase();
}

}  // namespace vantrel_chip
