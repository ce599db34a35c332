// The virtual CPU: the one seam between the host kernel, the chip models and
// the machine runner.
//
// Principle of operation
// ----------------------
// The board has one Cortex-M33 core. Every firmware task runs on a host thread
// of its own, but only the holder of the baton executes; everybody else is
// parked inside the kernel. The baton changes hands only at preemption points:
// kernel calls, register accesses (through vcpu_charge_ns), interrupt delivery
// and the end of an interrupt handler.
//
// Time is virtual and measured in nanoseconds since power-on. It advances
//   - by the small cost a model charges for every register access,
//   - straight to the next due item (task time-out, software timer, tick that
//     wakes somebody, device event) when every task is blocked,
//   - straight to the next device event when a driver polls a bit that only a
//     future event can change (vcpu_wait_for_event),
// and never because the host is slow. Same inputs, same run, byte for byte.
// In real-time mode virtual time is additionally never ahead of the wall clock
// (for interactive runs and for peers that run as separate processes).
//
// Device events are plain timer-plus-callback units: a model schedules a
// callback at a virtual time; the callback runs in "device context" (no task,
// no kernel calls allowed) and may change model state and raise interrupts.
//
// Interrupts: models mark interrupts pending in the interrupt controller (the
// NVIC model of the chip) and call vcpu_irq_kick(). At the next preemption
// point the kernel asks the controller for the most urgent deliverable
// exception and runs it in interrupt context on the current host thread;
// delivery is deferred while PRIMASK is set or BASEPRI masks the priority.
// Interrupt-safe kernel calls that wake a task request a switch that happens
// when the handler returns.
//
// A machine run ends by halt, reset, power-off or a stop condition. After
// vcpu_run() returns, no task thread of that run is left and the kernel is
// ready for the next run in the same process.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- time -----------------------------------------------------------------
uint64_t vcpu_time_ns(void);
// Adds a small fixed cost (a register access, a cycle-counter read) and is a
// preemption point: due events, the tick and pending interrupts are handled.
void vcpu_charge_ns(uint32_t ns);
// A preemption point that costs nothing.
void vcpu_preempt_point(void);
// Called by a model when firmware polls state that only a future device event
// can change: virtual time jumps to the next device event or to deadline_ns,
// whichever is first, and due events and interrupts are handled.
void vcpu_wait_for_event(uint64_t deadline_ns);
// Called by a model when firmware polls state that neither time nor any
// device event will change any more, only a register write could (the ready
// flag of an oscillator that will never start). `what` names the register and
// bit ("RCC_BDCR.LSERDY") and must outlive the run; `since_ns` is when this
// poll began (no write to the block since). A loop that does nothing but this
// read lets time jump to the next thing that could run other code (a device
// event, the tick). When nothing could, or once the poll has lasted
// VCPU_HANG_AFTER_NS, the run ends with VcpuStopHang and a message naming
// `what`. A loop that does more between its reads (say, reads a timer for a
// time-out of its own) keeps running at the normal cost per access.
#define VCPU_HANG_AFTER_NS 10000000000ull
void vcpu_poll_stuck(const char* what, uint64_t since_ns);

// ---- device events --------------------------------------------------------
typedef void (*VcpuEventFn)(void* context);
typedef uint64_t VcpuEventId;  // 0 is never a valid id
// Runs fn(context) in device context when virtual time reaches at_ns (at once,
// at the next preemption point, if at_ns is in the past). Events due at the
// same time run in the order they were scheduled.
VcpuEventId vcpu_event_schedule(uint64_t at_ns, VcpuEventFn fn, void* context);
void vcpu_event_cancel(VcpuEventId id);  // unknown or already-run ids are ignored

// ---- interrupts -----------------------------------------------------------
// Priorities are 8-bit NVIC priority values (the chip implements the top 4
// bits); a lower number is more urgent. An exception is taken when its
// priority is numerically below `threshold`, the current execution priority
// (256 in thread mode with nothing masked).
typedef struct {
    // Most urgent pending and enabled exception with priority < threshold, as
    // an exception number (16 + IRQn for device interrupts), or -1.
    int (*next)(void* context, int threshold);
    // Priority of an exception number (for nesting).
    int (*priority)(void* context, int exception);
    // Clears the pending bit, marks it active and calls its vector.
    void (*run)(void* context, int exception);
} VcpuIrqController;

void vcpu_set_irq_controller(const VcpuIrqController* controller, void* context);
void vcpu_irq_kick(void);  // something became pending; delivered at the next preemption point

// CMSIS core register state, backing __disable_irq(), __set_BASEPRI(), ...
void vcpu_set_primask(bool masked);
bool vcpu_get_primask(void);
void vcpu_set_basepri(uint8_t value);  // 0 = no masking
uint8_t vcpu_get_basepri(void);
int vcpu_current_exception(void);  // IPSR: 0 in thread mode
// WFI: waits until an interrupt is pending (time jumps to the next event). With
// PRIMASK set and nothing that could ever wake the core, the machine halts.
void vcpu_wait_for_interrupt(void);

// ---- machine run ----------------------------------------------------------
typedef enum {
    VcpuStopNone = 0,
    VcpuStopCondition = 1,  // stop_at_ns reached or vcpu_request_stop(VcpuStopCondition)
    VcpuStopReset = 2,      // system reset requested by firmware
    VcpuStopPowerOff = 3,
    VcpuStopHalt = 4,       // crash report printed, core halted
    VcpuStopIdle = 5,       // every task blocked with nothing left that could wake one
    VcpuStopHang = 6,       // firmware polls state that can never change (vcpu_poll_stuck)
} VcpuStopReason;

typedef struct {
    void (*entry)(void);  // runs in thread mode without a task, like Reset_Handler
    uint64_t stop_at_ns;  // 0 = no time limit
    bool realtime;
} VcpuRunConfig;

// Runs one machine from power-on until it stops; returns why. Virtual time
// starts at 0 for every run.
VcpuStopReason vcpu_run(const VcpuRunConfig* config);
// Ends the current run at once. Called from firmware or model code on the CPU
// (it does not return there) or from device context.
void vcpu_request_stop(VcpuStopReason reason);
bool vcpu_is_running(void);  // inside vcpu_run

// ---- additions ------------------------------------------------------------
// Outside vcpu_run() the calling thread acts as the CPU on its own ("bare"
// use, for model unit tests): charges advance time, due events run and
// pending interrupts are taken, but there are no tasks. This clears time,
// events and the core registers for a fresh bare test. Ignored during a run.
void vcpu_reset_bare(void);

// The one call that is safe from any host thread (a pseudo-terminal reader, a
// user interface): runs fn(context) in device context on the CPU as soon as
// possible, at the current virtual time. It wakes a real-time run that waits
// for the wall clock. A run in real-time mode with nothing left to do waits
// for such posts instead of stopping as a deadlock. Posts made outside a run
// are dropped.
void vcpu_post_external(VcpuEventFn fn, void* context);

// Notes on the run: device events scheduled before vcpu_run() are kept and
// run in it, at the same distance from "now" as when they were scheduled
// (time restarts at 0); whatever is left when it returns is dropped, and
// vcpu_time_ns() keeps the end time until the next run. The interrupt
// controller stays installed across runs until it is replaced. The tick
// (SysTick, exception 15, priority 0xF0) and the context switch (PendSV) are
// the kernel's own and never reach the controller. At one preemption point
// every deliverable exception is taken in priority order, but each at most
// once: one that is pending again when its handler returns (a level line
// still asserted) is taken at the next point. Kick after anything that may
// make an interrupt deliverable (pending, enable, priority). An entry that
// returns without starting the scheduler halts the machine.

#ifdef __cplusplus
}
#endif
