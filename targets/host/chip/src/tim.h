// TIM5 and TIM8: the general-purpose / advanced timer as the LED scan uses
// it — an up-counter with prescaler and auto-reload, compare channels,
// the update event as trigger output, a slave mode started by a trigger
// input, one-pulse mode with a repetition counter, and interrupts.
//
// Principle of operation
// ----------------------
// The counter is derived from virtual time (CNT, flags), so reading it costs
// nothing and needs no periodic event. Events are scheduled only where
// something must happen by itself: an update whose trigger output has a
// consumer (a slave timer, a GPDMA trigger input), or an enabled interrupt.
// A slave in trigger mode (SMS 6) with one-pulse mode starts on the master's
// update and runs RCR + 1 periods; such a burst is computed as a whole and
// reported to the device listening to its output (no event per pulse).
// Status flags are rc_w0: they rise at the update (UIF) or compare match
// (CCxIF) and stay until written 0. The interrupt line is SR & DIER.
#pragma once

#include "model_base.h"
#include "timer_bus.h"

namespace vantrel_chip {

class Tim : public WordPeripheral {
public:
    // index 5 or 8: the gate, the vector(s) and the trigger wiring.
    explicit Tim(int index);
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void reset(bool cancel_events);
    void reset_if_held();

    // The master's update reached this timer's trigger input (ITRn).
    void trigger_input(unsigned itr, uint64_t at_ns);
    TimerListener* listener = nullptr;
    uint64_t updates = 0;  // update events delivered to consumers since reset

private:
    bool clocked() const;
    uint64_t clock_hz() const;
    uint64_t tick_ns_x1000() const;  // one counter tick in ps (exact enough for 10 MHz / 16 MHz)
    uint64_t period_ps() const;
    bool running(uint64_t t) const;
    uint32_t counter(uint64_t t) const;
    void sync_flags(uint64_t t);
    void update_irq();
    void reschedule();
    static void on_event(void* self);
    void on_update(uint64_t t);
    void start(uint64_t t);
    uint64_t next_time_of_tick(uint32_t tick, uint64_t after) const;

    int index_;
    uint32_t enr_, rstr_, bit_;
    int irq_main_, irq_cc_;
    uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0, psc_ = 0,
             arr_ = 0xFFFF, rcr_ = 0, bdtr_ = 0;
    uint32_t ccr_[4] = {};
    uint32_t cnt_at_start_ = 0;
    uint64_t start_ns_ = 0;   // when the counter was last started / rebased (counting from cnt_at_start_)
    uint64_t stop_ns_ = kNever;  // one-pulse: when the burst ends
    uint64_t synced_ns_ = 0;  // flags are exact up to this instant
    VcpuEventId ev_ = 0;
    uint64_t ev_at_ = kNever;
    uint64_t update_at_ = kNever;  // the update the scheduled event stands for
    bool line_ = false;
};

}  // namespace vantrel_chip
