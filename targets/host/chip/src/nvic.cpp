// Nested vectored interrupt controller and the virtual CPU's hooks into it.
#include <stdlib.h>

#include "chip_state.h"

namespace vantrel_chip {
using VectorFn = void (*)(void);
// Handler table indexed by exception number; run calls the entry of the exception it takes, so
// every index from 2 up to kExceptions - 1 must hold a callable entry.
extern VectorFn const g_vectors[kExceptions];
const char* exception_name(int exception);

void Nvic::reset() {
    enabled_.fill(false);
    pending_.fill(false);
    active_.fill(false);
    line_.fill(false);
    prio_.fill(0);
    shpr_.fill(0);
    pending_count_ = 0;
    prigroup = 0;
    shcsr = 0;
}

// External interrupts (16 and up) follow their enable bit. Exceptions 2, 3, 11, 12, 14 and 15 are
// always enabled, 4 to 7 follow SHCSR bits 16 to 19, and 0, 1, 8, 9, 10 and 13 never are.
bool Nvic::enabled(int e) const {
    if (e >= 16) return enabled_[e];
    switch (e) {
        case 2: case 3: case 11: case 12: case 14: case 15: return true;
        case 4: return (shcsr >> 16) & 1U;
        case 5: return (shcsr >> 17) & 1U;
        case 6: return (shcsr >> 18) & 1U;
        case 7: return (shcsr >> 19) & 1U;
        default: return false;
    }
}

// Exceptions 2 and 3 have fixed priorities -2 and -1, above any programmable level. Exceptions 4
// to 15 read shpr_ at e - 4 and external ones read prio_. Lower numbers win.
int Nvic::raw_priority(int e) const {
    if (e == 2) return -2;
    if (e == 3) return -1;
    if (e >= 16) return prio_[e];
    if (e >= 4) return shpr_[e - 4];
    return 0;
}

// Out-of-range exceptions give 256, which loses to any 8-bit level. Negative fixed priorities are
// returned unmasked.
int Nvic::priority(int e) {
    if (e < 0 || e >= kExceptions) return 256;
    int raw = raw_priority(e);
    if (raw < 0) return raw;
    // Only the bits above PRIGROUP form the group priority. With prigroup 3 the mask is (0xFF <<
    // 4) & 0xFF = 0xF0, so raw 0x50 stays 0x50; with prigroup 5 the mask is 0xC0, so 0x50 becomes
    // 0x40.
    uint32_t group_mask = (0xFFU << (prigroup + 1)) & 0xFFU;
    return raw & static_cast<int>(group_mask);
}

void Nvic::set_pending(int e) {
    // A repeat pend is ignored, so pending_count_ counts each pending exception once. Each new
    // pend kicks the virtual CPU to look again.
    if (e < 0 || e >= kExceptions || pending_[e]) return;
    pending_[e] = true;
    pending_count_++;
    vcpu_irq_kick();
}

void Nvic::clear_pending(int e) {
    if (e < 0 || e >= kExceptions || !pending_[e]) return;
    pending_[e] = false;
    pending_count_--;
}

// Returns the enabled pending exception whose group priority is strictly below threshold, or -1 if
// none is. Equal groups go to the lower raw priority, then to the lower exception number, because
// a later equal candidate never replaces the best. pending_count_ lets the no-pending case skip
// the scan.
int Nvic::next(int threshold) {
    if (pending_count_ == 0) return -1;
    int best = -1, best_group = 0, best_raw = 0;
    for (int e = 2; e < kExceptions; e++) {
        if (!pending_[e] || !enabled(e)) continue;
        int group = priority(e);
        if (group >= threshold) continue;
        int raw = raw_priority(e);
        if (best < 0 || group < best_group || (group == best_group && raw < best_raw)) {
            best = e, best_group = group, best_raw = raw;
        }
    }
    return best;
}

// Unlike next, this ignores the threshold and the grouping and returns 0 when nothing qualifies.
// The lowest raw priority wins, and a tie goes to the lower number.
int Nvic::highest_pending() const {
    int best = 0, best_raw = 0;
    for (int e = 2; e < kExceptions; e++) {
        if (!pending_[e] || !enabled(e)) continue;
        int raw = raw_priority(e);
        if (best == 0 || raw < best_raw) best = e, best_raw = raw;
    }
    return best;
}

bool Nvic::any_active_except(int exception) const {
    for (int e = 2; e < kExceptions; e++)
        if (active_[e] && e != exception) return true;
    return false;
}

// Pending is cleared before the handler runs and active is set around the call, so a pend raised
// inside the handler survives for a later run. Exceptions 0 and 1 are never run.
void Nvic::run(int e) {
    if (e < 2 || e >= kExceptions) return;
    clear_pending(e);
    active_[e] = true;
    g_vectors[e]();
    active_[e] = false;
    // A level interrupt still asserted when its handler returns is taken again.
    if (e >= 16 && line_[e]) set_pending(e);
}

// Only changes of level act. A rising edge pends the interrupt unless it is active; if it is
// active, run re-pends it on return.
void Nvic::set_line(int irqn, bool level) {
    int e = irqn + 16;
    if (irqn < 0 || e >= kExceptions) return;
    if (level == line_[e]) return;
    line_[e] = level;
    if (level && !active_[e]) set_pending(e);
}

uint32_t Nvic::read(uint32_t offset, unsigned size) {
    // Priority bytes start at 0x300, one per interrupt. A byte read at 0x304 + 1 is exception 0x05
    // + 16 = 21. Bytes past the last exception read 0.
    if (offset >= 0x300 && offset < 0x300 + 496) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size && offset + i < 0x300 + 496; i++) {
            int e = static_cast<int>(offset - 0x300 + i) + 16;
            v |= static_cast<uint32_t>(e < kExceptions ? prio_[e] : 0) << (8 * i);
        }
        return v;
    }
    // Bit registers take word accesses only, below 0x280. Each 0x80 block holds one array, and
    // word n of a block covers exceptions 16 + 32n onward. Both enable blocks read the enable
    // bits, and both pending blocks read the pending bits.
    if (offset >= 0x280 || size != 4) return 0;
    uint32_t group = (offset & 0x7F) / 4;
    uint32_t bits = 0;
    for (int b = 0; b < 32; b++) {
        int e = static_cast<int>(group * 32 + b) + 16;
        if (e >= kExceptions) break;
        bool on = false;
        switch (offset & ~0x7FU) {
            case 0x000: case 0x080: on = enabled_[e]; break;
            case 0x100: case 0x180: on = pending_[e]; break;
            case 0x200: on = active_[e]; break;
        }
        if (on) bits |= 1U << b;
    }
    return bits;
}

void Nvic::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= 0x300 && offset < 0x300 + 496) {
        for (unsigned i = 0; i < size && offset + i < 0x300 + 496; i++) {
            int e = static_cast<int>(offset - 0x300 + i) + 16;
            // Only the upper four bits of each byte are kept, so writing 0x35 stores 0x30.
            if (e < kExceptions) prio_[e] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0U);
        }
        return;
    }
    if (offset == 0xE00) {
        // value & 0x1FF can reach past the last exception; set_pending drops such numbers.
        set_pending(static_cast<int>(value & 0x1FF) + 16);
        return;
    }
    // Only set bits act, and writes to the active block at 0x200 change nothing.
    if (offset >= 0x280 || size != 4) return;
    uint32_t group = (offset & 0x7F) / 4;
    for (int b = 0; b < 32; b++) {
        if (!((value >> b) & 1U)) continue;
        int e = static_cast<int>(group * 32 + b) + 16;
        if (e >= kExceptions) break;
        switch (offset & ~0x7FU) {
            case 0x000:
                enabled_[e] = true;
                // Enabling an interrupt that is already pending makes it takeable, so the CPU is
                // kicked here because set_pending will not run.
                if (pending_[e]) vcpu_irq_kick();
                break;
            case 0x080: enabled_[e] = false; break;
            case 0x100: set_pending(e); break;
            case 0x180:
                clear_pending(e);
                // A still-asserted level line pends again at once.
                if (line_[e] && !active_[e]) set_pending(e);
                break;
        }
    }
}

namespace {
int ctl_next(void*, int threshold) { return chip().nvic.next(threshold); }
int ctl_priority(void*, int exception) { return chip().nvic.priority(exception); }
void ctl_run(void*, int exception) { chip().nvic.run(exception); }
// The virtual CPU reaches the controller only through these callbacks. Their context pointer is
// unused, and each goes through chip() to the current NVIC.
const VcpuIrqController kController = {ctl_next, ctl_priority, ctl_run};
}  // namespace

void chip_install() { vcpu_set_irq_controller(&kController, nullptr); }

void chip_irq_set_line(int irqn, bool level) { chip().nvic.set_line(irqn, level); }
// A pulse pends the interrupt without touching the line level, so it is taken once rather than
// re-pended on return.
void chip_irq_pulse(int irqn) { chip().nvic.set_pending(irqn + 16); }
bool chip_irq_pending(int irqn) { return irqn >= 0 && irqn + 16 < kExceptions && chip().nvic.pending(irqn + 16); }
bool chip_irq_active(int irqn) { return irqn >= 0 && irqn + 16 < kExceptions && chip().nvic.active(irqn + 16); }

// Records the exception on the chip if one exists and reports it. The CPU is stopped only when it
// is running; outside a run the call only reports.
void unexpected_exception(int e) {
    Chip* c = chip_or_null();
    if (c != nullptr) c->unexpected = e;
    const char* name = exception_name(e);
    report("unexpected exception %d (%s) with no handler: machine halted", e, name != nullptr ? name : "?");
    if (vcpu_is_running()) vcpu_request_stop(VcpuStopHalt);
}

int chip_unexpected_exception() { return chip().unexpected; }

}  // namespace vantrel_chip
