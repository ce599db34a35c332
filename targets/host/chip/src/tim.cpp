/*
 * Models TIM5 and TIM8 from virtual time instead of per tick: the counter is cnt_at_start_ plus
 * the ticks since start_ns_, modulo ARR+1, frozen while CEN is clear. sync_flags sets UIF and
 * CCxIF lazily by counting the wraps and compare matches since the last sync, and every register
 * access and event calls it first. reschedule keeps at most one vCPU event, at the next update,
 * the next enabled compare, or the end of a one-pulse burst. on_event syncs, runs on_update
 * (listener report, and TIM5's trigger into TIM8 and GPDMA), then re-arms. Register writes sync,
 * rebase the time base when PSC or ARR changes, then update interrupts and reschedule.
 */
#include "tim.h"

#include "chip_state.h"

namespace vantrel_chip {

namespace {
enum : uint32_t {
    R_CR1 = 0x00, R_CR2 = 0x04, R_SMCR = 0x08, R_DIER = 0x0C, R_SR = 0x10, R_EGR = 0x14, R_CCMR1 = 0x18,
    R_CCMR2 = 0x1C, R_CCER = 0x20, R_CNT = 0x24, R_PSC = 0x28, R_ARR = 0x2C, R_RCR = 0x30, R_CCR1 = 0x34,
    R_BDTR = 0x44,
};
enum : uint32_t {
    CR1_CEN = 1U << 0, CR1_OPM = 1U << 3,
    SR_UIF = 1U << 0, SR_CCIF_ALL = 0x1EU,
    DIER_UIE = 1U << 0,
    EGR_UG = 1U << 0,
    BDTR_MOE = 1U << 15,
};
constexpr unsigned kItrTim5 = 4;  // TIM8's ITR4 is TIM5's trigger output on this part

// SMS combines bits 0–2 with bit 16 as its bit 3; TS combines bits 4–6 with bits 20–21 as its bits
// 3–4.
uint32_t sms(uint32_t smcr) { return (smcr & 7U) | ((smcr >> 13) & 8U); }
uint32_t ts(uint32_t smcr) { return ((smcr >> 4) & 7U) | ((smcr >> 17) & 0x18U); }
uint32_t mms(uint32_t cr2) { return (cr2 >> 4) & 7U; }
// Channels 0–1 come from CCMR1 and 2–3 from CCMR2, with odd channels in the upper byte. The mode
// is bits 4–6 of that byte plus bit 16+shift as bit 3; channel 1, for example, uses bits 12–14 and
// 24.
uint32_t oc_mode(uint32_t ccmr1, uint32_t ccmr2, int ch) {
    uint32_t reg = ch < 2 ? ccmr1 : ccmr2;
    uint32_t shift = (ch & 1) ? 8 : 0;
    uint32_t cc = reg >> shift;
    return ((cc >> 4) & 7U) | ((reg >> (16 + shift)) & 1U ? 8U : 0U);
}
// Ticks n in (a, b] with n = r (mod p), for a <= b.
uint64_t matches(uint64_t a, uint64_t b, uint64_t r, uint64_t p) {
    // upto(x) counts the matching n in [0, x]. With a=5, b=25, r=0, p=10: upto(25)=3 and
    // upto(5)=1, so 2 matches (10 and 20).
    auto upto = [&](uint64_t x) -> uint64_t { return x < r ? 0 : (x - r) / p + 1; };
    return upto(b) - upto(a);
}
}  // namespace

// TIM5 sends both update and compare events to vector 48 through one line; TIM8 drives 52 and 54
// separately.
Tim::Tim(int index) : index_(index) {
    if (index == 5) {
        enr_ = 0x9C, rstr_ = 0x74, bit_ = 3;  // APB1ENR1 / APB1RSTR1 TIM5EN
        irq_main_ = irq_cc_ = 48;
    } else {
        enr_ = 0xA4, rstr_ = 0x7C, bit_ = 13;  // APB2ENR / APB2RSTR TIM8EN
        irq_main_ = 52;                        // TIM8_UP
        irq_cc_ = 54;                          // TIM8_CC
    }
}

// The timer works only with its clock enabled and its reset bit released; otherwise reads return 0
// and writes are dropped.
bool Tim::clocked() const {
    const Rcc& r = chip().rcc;
    return r.clock_on(enr_, bit_) && !r.in_reset(rstr_, bit_);
}

// Timer kernel clock: PCLK, doubled when the APB prescaler divides.
uint64_t Tim::clock_hz() const {
    // A PCLK equal to the core clock is taken to mean the APB prescaler is 1.
    Rcc& r = chip().rcc;
    uint64_t pclk = r.pclk_hz(index_ == 5 ? 1 : 2);
    uint64_t hclk = chip_core_clock_hz();
    return pclk == hclk ? pclk : 2 * pclk;
}

// Gives picoseconds per counter tick, truncated: at 160 MHz with PSC 15, 16e12 / 160e6 = 100000
// ps, i.e. 100 ns. It returns 0 with no clock, and callers then treat the counter as stopped.
uint64_t Tim::tick_ns_x1000() const {
    uint64_t hz = clock_hz();
    if (hz == 0) return 0;
    return (uint64_t{psc_} + 1) * 1000000000000ULL / hz;
}

// With 100 ns ticks and ARR 999, one period is 1000 × 100000 ps = 100 µs.
uint64_t Tim::period_ps() const { return (uint64_t{arr_} + 1) * tick_ns_x1000(); }

// A one-pulse burst is over at stop_ns_ even before sync_flags has cleared CEN.
bool Tim::running(uint64_t t) const { return (cr1_ & CR1_CEN) && t < stop_ns_; }

// With ticks of 100 ns, ARR 9, start 0 and a start count of 0, t = 250 ns gives 2 and t = 1050 ns
// gives 10 % 10 = 0; after a one-pulse end it reads 0.
uint32_t Tim::counter(uint64_t t) const {
    uint64_t tick = tick_ns_x1000();
    if (!(cr1_ & CR1_CEN) || tick == 0) return cnt_at_start_;
    uint64_t until = t < stop_ns_ ? t : stop_ns_;
    uint64_t ticks = (until - start_ns_) * 1000 / tick + cnt_at_start_;
    if (t >= stop_ns_) return 0;
    return static_cast<uint32_t>(ticks % (uint64_t{arr_} + 1));
}

// Calling it twice with the same t adds nothing, because t <= synced_ns_ returns early. Matches
// are counted only up to stop_ns_.
void Tim::sync_flags(uint64_t t) {
    uint64_t tick = tick_ns_x1000();
    if (!(cr1_ & CR1_CEN) || tick == 0 || t <= synced_ns_) {
        synced_ns_ = t > synced_ns_ ? t : synced_ns_;
        return;
    }
    uint64_t from = synced_ns_ > start_ns_ ? synced_ns_ : start_ns_;
    uint64_t to = t < stop_ns_ ? t : stop_ns_;
    if (to > from) {
        uint64_t a = (from - start_ns_) * 1000 / tick + cnt_at_start_;
        uint64_t b = (to - start_ns_) * 1000 / tick + cnt_at_start_;
        if (from == start_ns_) a = cnt_at_start_;  // the start itself is no match
        uint64_t p = uint64_t{arr_} + 1;
        if (matches(a, b, 0, p)) sr_ |= SR_UIF;
        // A CCR above ARR is never reached by the counter, so its flag is never set.
        for (int ch = 0; ch < 4; ch++)
            if (ccr_[ch] <= arr_ && matches(a, b, ccr_[ch], p)) sr_ |= 2U << ch;
    }
    // Once the burst is over, CEN and the counter are cleared here, so later reads see a stopped
    // timer at 0.
    if (t >= stop_ns_ && (cr1_ & CR1_CEN)) {  // the one-pulse burst is over
        cr1_ &= ~CR1_CEN;
        cnt_at_start_ = 0;
        stop_ns_ = kNever;
    }
    synced_ns_ = t;
}

// For TIM5's shared vector the line is driven only when its level changes; TIM8's two lines are
// written on every call.
void Tim::update_irq() {
    bool main = (sr_ & dier_ & SR_UIF) != 0;
    bool cc = (sr_ & dier_ & SR_CCIF_ALL) != 0;
    if (irq_main_ == irq_cc_) {
        bool line = main || cc;
        if (line != line_) chip().nvic.set_line(irq_main_, line_ = line);
        return;
    }
    chip().nvic.set_line(irq_main_, main);
    chip().nvic.set_line(irq_cc_, cc);
    line_ = main || cc;
}

// The first instant at or after `after` where the counter reaches `tick`.
uint64_t Tim::next_time_of_tick(uint32_t tick_value, uint64_t after) const {
    // The result is rounded up to whole ns, so sync_flags at that time sees the tick. With ticks
    // of 100 ns, ARR 9 and after = 250 ns: now_ticks = 2, so tick 0 falls at 10, i.e. 1000 ns.
    uint64_t tick = tick_ns_x1000();
    if (tick == 0) return kNever;
    uint64_t p = uint64_t{arr_} + 1;
    uint64_t now_ticks = (after - start_ns_) * 1000 / tick + cnt_at_start_;
    uint64_t base = now_ticks - now_ticks % p + tick_value;
    if (base <= now_ticks) base += p;
    uint64_t ps = (base - cnt_at_start_) * tick;
    return start_ns_ + (ps + 999) / 1000;
}

// Each call cancels the pending event and arms only the earliest one still needed; update_at_
// records whether that time is an update, for on_event.
void Tim::reschedule() {
    if (ev_) vcpu_event_cancel(ev_);
    ev_ = 0;
    ev_at_ = kNever;
    uint64_t t = now_ns();
    if (!running(t)) return;
    // With MMS 2, each update is TIM5's trigger output to TIM8 and GPDMA, so updates must be
    // scheduled even without UIE.
    bool trgo = index_ == 5 && mms(cr2_) == 2;
    uint64_t at = kNever;
    update_at_ = kNever;
    if (trgo || (dier_ & DIER_UIE) || (listener && listener->timer_wants_updates(index_))) at = update_at_ = next_time_of_tick(0, t);
    for (int ch = 0; ch < 4; ch++) {
        if ((dier_ & (2U << ch)) && ccr_[ch] <= arr_) {
            uint64_t c = next_time_of_tick(ccr_[ch], t);
            if (c < at) at = c;
        }
    }
    // The end of a one-pulse burst needs an event only for an interrupt: the
    // counter, the flags and CEN follow from the time when they are read.
    if (at >= stop_ns_) at = (dier_ & (DIER_UIE | SR_CCIF_ALL)) ? stop_ns_ : kNever;
    if (at == kNever) return;
    ev_at_ = at;
    ev_ = vcpu_event_schedule(at, on_event, this);
}

// The update decision is taken before sync_flags, because that call can end a one-pulse burst and
// clear CEN.
void Tim::on_event(void* self) {
    auto* s = static_cast<Tim*>(self);
    s->ev_ = 0;
    uint64_t t = now_ns();
    bool update = t >= s->update_at_ && s->running(t);
    s->sync_flags(t);
    if (update) s->on_update(t);
    s->update_irq();
    s->reschedule();
}

// A channel counts as driven when MOE is set (TIM5 needs none), CCxE or CCxNE is set, its mode is
// 3, 6 or 7, and its CCR is in 1..ARR.
void Tim::on_update(uint64_t t) {
    updates++;
    if (listener && listener->timer_wants_updates(index_)) {
        uint32_t outputs = 0;
        bool moe = index_ == 5 || (bdtr_ & BDTR_MOE);
        for (int ch = 0; ch < 4; ch++) {
            uint32_t mode = oc_mode(ccmr1_, ccmr2_, ch);
            bool enabled = ccer_ & (5U << (4 * ch));  // CCxE or CCxNE
            if (moe && enabled && (mode == 3 || mode == 6 || mode == 7) && ccr_[ch] > 0 && ccr_[ch] <= arr_)
                outputs |= 1U << ch;
        }
        listener->timer_update(index_, t, outputs, ccr_, tick_ns_x1000());
    }
    if (index_ == 5 && mms(cr2_) == 2) {
        Chip& c = chip();
        c.tim8.trigger_input(kItrTim5, t);
        c.gpdma1.trigger(kGpdmaTrigTim5Trgo);
    }
}

// In one-pulse mode the burst lasts RCR+1 periods, rounded up to ns; for example, a period of 1e8
// ps with RCR 2 gives stop at t + 300000 ns.
void Tim::start(uint64_t t) {
    cr1_ |= CR1_CEN;
    start_ns_ = t;
    synced_ns_ = t;
    stop_ns_ = (cr1_ & CR1_OPM) ? t + (period_ps() * (uint64_t{rcr_ & 0xFFFFU} + 1) + 999) / 1000 : kNever;
}

// Acts only when clocked, in slave mode 6, with TS equal to itr and the counter not running; the
// counter restarts from 0. The listener gets a burst of RCR+1 pulses only in one-pulse mode, with
// MOE set and a channel enabled in mode 6 or 7.
void Tim::trigger_input(unsigned itr, uint64_t at) {
    if (!clocked() || sms(smcr_) != 6 || ts(smcr_) != itr) return;
    if (running(at)) return;
    sync_flags(at);
    cnt_at_start_ = 0;
    start(at);
    uint32_t pulses = (cr1_ & CR1_OPM) ? (rcr_ & 0xFFFFU) + 1 : 0;
    if (listener && pulses) {
        bool out = false;
        for (int ch = 0; ch < 4; ch++) {
            uint32_t mode = oc_mode(ccmr1_, ccmr2_, ch);
            bool enabled = ccer_ & (5U << (4 * ch));
            if ((bdtr_ & BDTR_MOE) && enabled && (mode == 6 || mode == 7) && ccr_[ch] > 0 && ccr_[ch] <= arr_)
                out = true;
        }
        if (out) listener->timer_burst(index_, at, pulses, period_ps());
    }
    reschedule();
}

// Passing cancel_events false forgets the event id without cancelling the event. ARR resets to 32
// bits on TIM5 and 16 bits on TIM8.
void Tim::reset(bool cancel_events) {
    if (cancel_events && ev_) vcpu_event_cancel(ev_);
    ev_ = 0;
    ev_at_ = kNever;
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = psc_ = rcr_ = bdtr_ = 0;
    arr_ = 0xFFFFFFFFU;
    if (index_ == 8) arr_ = 0xFFFF;
    for (uint32_t& c : ccr_) c = 0;
    cnt_at_start_ = 0;
    start_ns_ = synced_ns_ = 0;
    stop_ns_ = kNever;
    updates = 0;
    if (line_) {
        chip().nvic.set_line(irq_main_, false);
        if (irq_cc_ != irq_main_) chip().nvic.set_line(irq_cc_, false);
    }
    line_ = false;
}

void Tim::reset_if_held() {
    if (chip().rcc.in_reset(rstr_, bit_)) reset(true);
}

// Has no side effects. CEN reads as clear once a burst has ended, even before a sync.
uint32_t Tim::peek32(uint32_t offset) {
    uint64_t t = now_ns();
    switch (offset) {
        case R_CR1: return running(t) ? cr1_ : (cr1_ & ~CR1_CEN);
        case R_CR2: return cr2_;
        case R_SMCR: return smcr_;
        case R_DIER: return dier_;
        case R_SR: return sr_;
        case R_CCMR1: return ccmr1_;
        case R_CCMR2: return ccmr2_;
        case R_CCER: return ccer_;
        case R_CNT: return counter(t);
        case R_PSC: return psc_;
        case R_ARR: return arr_;
        case R_RCR: return rcr_;
        case R_BDTR: return bdtr_;
        default:
            if (offset >= R_CCR1 && offset < R_CCR1 + 16) return ccr_[(offset - R_CCR1) / 4];
            return 0;
    }
}

// Syncing first makes SR include the wraps and matches up to now.
uint32_t Tim::read32(uint32_t offset) {
    if (!clocked()) return 0;
    sync_flags(now_ns());
    return peek32(offset);
}

// Syncing before any change means the flags for elapsed time are counted under the old settings.
void Tim::write32(uint32_t offset, uint32_t value) {
    if (!clocked()) return;
    uint64_t t = now_ns();
    sync_flags(t);
    // Rebases the counter on its current value before the time base changes.
    auto rebase = [&] {
        if (cr1_ & CR1_CEN) {
            cnt_at_start_ = counter(t);
            start_ns_ = t;
        }
    };
    switch (offset) {
        case R_CR1: {
            // A rising CEN starts the time base through start(); a falling CEN freezes the counter
            // at its current value.
            bool was = cr1_ & CR1_CEN;
            cr1_ = value & 0x1BFFU;
            if ((value & CR1_CEN) && !was) {
                cr1_ &= ~CR1_CEN;
                start(t);
            } else if (!(value & CR1_CEN) && was) {
                cnt_at_start_ = counter(t);
                stop_ns_ = kNever;
            }
            break;
        }
        case R_CR2: cr2_ = value; break;
        case R_SMCR: smcr_ = value; break;
        case R_DIER: dier_ = value; break;
        // Writing 0 clears a flag and writing 1 leaves it unchanged.
        case R_SR: sr_ &= value; break;
        case R_EGR:
            // UG restarts the count at 0 from now and raises UIF.
            if (value & EGR_UG) {
                cnt_at_start_ = 0;
                start_ns_ = t;
                sr_ |= SR_UIF;
            }
            break;
        case R_CCMR1: ccmr1_ = value; break;
        case R_CCMR2: ccmr2_ = value; break;
        case R_CCER: ccer_ = value; break;
        case R_CNT:
            cnt_at_start_ = value;
            start_ns_ = t;
            break;
        // PSC and ARR writes rebase first, so the ticks already counted keep their old rate and
        // period.
        case R_PSC: rebase(); psc_ = value & 0xFFFFU; break;
        case R_ARR: rebase(); arr_ = index_ == 8 ? (value & 0xFFFFU) : value; break;
        case R_RCR: rcr_ = value & 0xFFFFU; break;
        case R_BDTR: bdtr_ = value; break;
        default:
            if (offset >= R_CCR1 && offset < R_CCR1 + 16) ccr_[(offset - R_CCR1) / 4] = value;
            break;
    }
    update_irq();
    reschedule();
}

// Timer numbers other than 5 and 8 are ignored; passing null detaches the listener.
void chip_timer_listen(int timer, TimerListener* l) {
    Chip& c = chip();
    if (timer == 5) c.tim5.listener = l;
    if (timer == 8) c.tim8.listener = l;
}

}  // namespace vantrel_chip
