// What a device model sees of a timer's outputs: the update events that start
// each period (TIM5: a scan line, with its latch pulse on channel 2) and the
// pulse bursts of a one-pulse slave (TIM8: the grayscale clock). Bursts come
// as one call each, not one per pulse.
#pragma once

#include <stdint.h>

namespace vantrel_chip {

class TimerListener {
public:
    virtual ~TimerListener() = default;
    // An update event at `at_ns`; `outputs` has bit n-1 set for each channel
    // n whose output pin produces a pulse or edge during the period that
    // starts here (enabled, a PWM or toggle mode, a compare value inside the
    // period), `compare` the compare values of channels 1-4.
    virtual void timer_update(int timer, uint64_t at_ns, uint32_t outputs, const uint32_t compare[4],
                              uint64_t tick_ps) {
        (void)timer, (void)at_ns, (void)outputs, (void)compare, (void)tick_ps;
    }
    // Whether timer_update is wanted for this timer. A timer whose updates
    // nobody consumes schedules no event per period: a grayscale clock of
    // 8 MHz would otherwise cost an event every 125 ns of a burst.
    virtual bool timer_wants_updates(int timer) const {
        (void)timer;
        return true;
    }
    // A burst of `pulses` pulses on an output pin, one every period_ps, from at_ns.
    virtual void timer_burst(int timer, uint64_t at_ns, uint32_t pulses, uint64_t period_ps) {
        (void)timer, (void)at_ns, (void)pulses, (void)period_ps;
    }
};

// Attaches a listener to TIM5 or TIM8 (nullptr detaches).
void chip_timer_listen(int timer, TimerListener* listener);

}  // namespace vantrel_chip
