// Cortex-M33 core models: NVIC (the virtual CPU's interrupt controller), SCB,
// SysTick, DWT cycle counter, debug control block, MPU, and the processor state
// behind the CMSIS intrinsics.
#include <stdlib.h>

#include "models.h"

namespace vantrel_chip {

using VectorFn = void (*)(void);
extern VectorFn const g_vectors[kExceptions];
const char* exception_name(int exception);

// ---- NVIC --------------------------------------------------------------------
void Nvic::reset() {
    // Reset clears every enable, pending, active and line flag and every priority, and sets
    // grouping to PRIGROUP 0. Nothing stays pending across a reset.
    enabled_.fill(false);
    pending_.fill(false);
    active_.fill(false);
    line_.fill(false);
    prio_.fill(0);
    shpr_.fill(0);
    // pending_count_ must equal the number of set pending_ flags. set_pending and clear_pending
    // keep it in step, so next() can return at once when nothing is pending.
    pending_count_ = 0;
    prigroup = 0;
    shcsr = 0;
}

// External interrupts (16 and up) use their own enable flag. NMI, HardFault, SVCall, DebugMonitor,
// PendSV and SysTick (2, 3, 11, 12, 14, 15) are always enabled. Exceptions 4 to 7 follow SHCSR
// bits 16 to 19. Anything else, such as reset, counts as disabled.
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

// NMI (-2) and HardFault (-1) get fixed negative priorities, so they beat any programmable value
// from 0 to 255. System handlers 4 to 15 read shpr_[e - 4]. Exceptions below 2 read 0.
int Nvic::raw_priority(int e) const {
    if (e == 2) return -2;
    if (e == 3) return -1;
    if (e >= 16) return prio_[e];
    if (e >= 4) return shpr_[e - 4];
    return 0;
}

// Out-of-range exceptions get 256, which is worse than any real priority, so they never preempt.
// The mask keeps only the group bits above PRIGROUP. For example, with prigroup 3 the mask is
// (0xFF << 4) & 0xFF = 0xF0, so raw 0xA5 gives group 0xA0. Negative fixed priorities pass through
// unmasked.
int Nvic::priority(int e) {
    if (e < 0 || e >= kExceptions) return 256;
    int raw = raw_priority(e);
    if (raw < 0) return raw;
    uint32_t group_mask = (0xFFU << (prigroup + 1)) & 0xFFU;
    return raw & static_cast<int>(group_mask);
}

// Setting an already-pending exception is a no-op, so the count is never bumped twice. The kick
// makes the virtual CPU ask next() again.
void Nvic::set_pending(int e) {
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

// Returns the pending, enabled exception whose group priority is numerically below threshold, or
// -1 if there is none. Equal groups are decided by full raw priority, then by the lower exception
// number, since only strictly better candidates replace the best. For example, with mask 0xE0, IRQ
// raws 0x30 and 0x20 both fall in group 0x20, so the 0x20 one wins.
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

// Ignores grouping and any threshold, and returns 0 when nothing is pending and enabled. ICSR's
// VECTPENDING field uses this value. Ties keep the lower exception number.
int Nvic::highest_pending() const {
    int best = 0, best_raw = 0;
    for (int e = 2; e < kExceptions; e++) {
        if (!pending_[e] || !enabled(e)) continue;
        int raw = raw_priority(e);
        if (best == 0 || raw < best_raw) best = e, best_raw = raw;
    }
    return best;
}

// Used for ICSR's RETTOBASE bit: it is true when some exception other than the given one is marked
// active.
bool Nvic::any_active_except(int exception) const {
    for (int e = 2; e < kExceptions; e++)
        if (active_[e] && e != exception) return true;
    return false;
}

// The handler runs synchronously through the vector table. While it runs, active_ is set, so
// set_line does not re-pend the same exception mid-handler.
void Nvic::run(int e) {
    if (e < 2 || e >= kExceptions) return;
    clear_pending(e);
    active_[e] = true;
    g_vectors[e]();
    active_[e] = false;
    // A level interrupt still asserted when its handler returns is taken again.
    if (e >= 16 && line_[e]) set_pending(e);
}

// Only a change of level acts. A rising edge pends the interrupt unless its handler is active, in
// which case run() re-pends it on return. A falling edge leaves any pending flag in place.
void Nvic::set_line(int irqn, bool level) {
    int e = irqn + 16;
    if (irqn < 0 || e >= kExceptions) return;
    if (level == line_[e]) return;
    line_[e] = level;
    if (level && !active_[e]) set_pending(e);
}

// Priority bytes (IPR) start at 0x300, one byte per IRQ. The byte-lane loop lets 1-, 2- and 4-byte
// reads work. For example, offset 0x305 with size 1 reads IRQ 5 (exception 21).
uint32_t Nvic::read(uint32_t offset, unsigned size) {
    if (offset >= 0x300 && offset < 0x300 + 496) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size && offset + i < 0x300 + 496; i++) {
            int e = static_cast<int>(offset - 0x300 + i) + 16;
            v |= static_cast<uint32_t>(e < kExceptions ? prio_[e] : 0) << (8 * i);
        }
        return v;
    }
    // The bit banks ISER 0x000, ICER 0x080, ISPR 0x100, ICPR 0x180 and IABR 0x200 are 0x80 bytes
    // each and accept word access only. Each word covers 32 IRQs. For example, offset 0x104 covers
    // IRQs 32 to 63.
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

// Stored priorities keep only the top four bits, giving 16 levels.
void Nvic::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= 0x300 && offset < 0x300 + 496) {
        for (unsigned i = 0; i < size && offset + i < 0x300 + 496; i++) {
            int e = static_cast<int>(offset - 0x300 + i) + 16;
            if (e < kExceptions) prio_[e] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0U);
        }
        return;
    }
    // Software trigger register: the low 9 bits of the value name the IRQ to pend.
    if (offset == 0xE00) {
        set_pending(static_cast<int>(value & 0x1FF) + 16);
        return;
    }
    // Bank writes are write-one: zero bits change nothing. A write to the active bank (0x200) has
    // no case and does nothing.
    if (offset >= 0x280 || size != 4) return;
    uint32_t group = (offset & 0x7F) / 4;
    for (int b = 0; b < 32; b++) {
        if (!((value >> b) & 1U)) continue;
        int e = static_cast<int>(group * 32 + b) + 16;
        if (e >= kExceptions) break;
        switch (offset & ~0x7FU) {
            case 0x000:
                enabled_[e] = true;
                // Enabling an interrupt that is already pending may make it eligible now, so the
                // virtual CPU must re-check.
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
// These adapters ignore their context pointer and always reach the NVIC of the currently open
// chip.
int ctl_next(void*, int threshold) { return chip().nvic.next(threshold); }
int ctl_priority(void*, int exception) { return chip().nvic.priority(exception); }
void ctl_run(void*, int exception) { chip().nvic.run(exception); }
const VcpuIrqController kController = {ctl_next, ctl_priority, ctl_run};
}  // namespace

// Hands the adapters to the virtual CPU. Interrupt dispatch goes through the NVIC only after this
// call.
void chip_install() { vcpu_set_irq_controller(&kController, nullptr); }

void chip_irq_set_line(int irqn, bool level) { chip().nvic.set_line(irqn, level); }
// Pends the interrupt without touching line state, so it acts like a single edge that does not
// come back after the handler.
void chip_irq_pulse(int irqn) { chip().nvic.set_pending(irqn + 16); }
// Bounds are checked here before the NVIC is consulted. Out-of-range IRQs report false.
bool chip_irq_pending(int irqn) { return irqn >= 0 && irqn + 16 < kExceptions && chip().nvic.pending(irqn + 16); }
bool chip_irq_active(int irqn) { return irqn >= 0 && irqn + 16 < kExceptions && chip().nvic.active(irqn + 16); }

// Works even with no chip open. The exception number is kept for chip_unexpected_exception, and a
// halt is requested only during a run.
void unexpected_exception(int e) {
    Chip* c = chip_or_null();
    if (c != nullptr) c->unexpected = e;
    const char* name = exception_name(e);
    report("unexpected exception %d (%s) with no handler: machine halted", e, name != nullptr ? name : "?");
    if (vcpu_is_running()) vcpu_request_stop(VcpuStopHalt);
}

int chip_unexpected_exception() { return chip().unexpected; }

// ---- SCB ---------------------------------------------------------------------
void Scb::reset() {
    vtor = 0, scr = 0, ccr = 0x00000201U, cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0, cpacr = 0;
}


// CPUID and the feature registers (0x240 to 0x248) return fixed words. Unknown offsets read 0.
uint32_t Scb::read32(uint32_t offset) {
    Nvic& n = chip().nvic;
    switch (offset) {
        case 0x00: return 0x410FD214U;  // Cortex-M33 r0p4
        case 0x04: {
            // ICSR is built live from NVIC state. VECTACTIVE is the current exception (0 outside a
            // run) and VECTPENDING sits at bit 12. RETTOBASE is bit 11, any pending external IRQ
            // sets bit 22, and bits 26, 28 and 31 show SysTick, PendSV and NMI pending.
            int cur = vcpu_is_running() ? vcpu_current_exception() : 0;
            uint32_t v = static_cast<uint32_t>(cur) & 0x1FFU;
            v |= (static_cast<uint32_t>(n.highest_pending()) & 0x1FFU) << 12;
            if (!n.any_active_except(cur)) v |= 1U << 11;
            for (int e = 16; e < kExceptions; e++)
                if (n.pending(e)) {
                    v |= 1U << 22;
                    break;
                }
            if (n.pending(15)) v |= 1U << 26;
            if (n.pending(14)) v |= 1U << 28;
            if (n.pending(2)) v |= 1U << 31;
            return v;
        }
        case 0x08: return vtor;
        // AIRCR reads back the fixed key 0xFA05 in the upper half, plus PRIGROUP.
        case 0x0C: return (0xFA05U << 16) | (n.prigroup << 8);
        case 0x10: return scr;
        case 0x14: return ccr;
        // Each SHPR word packs four consecutive shpr_ bytes. For example, offset 0x1C gives i = 4,
        // which covers exceptions 8 to 11.
        case 0x18: case 0x1C: case 0x20: {
            int i = static_cast<int>(offset - 0x18);
            return n.shpr(i) | (n.shpr(i + 1) << 8) | (n.shpr(i + 2) << 16) | (static_cast<uint32_t>(n.shpr(i + 3)) << 24);
        }
        case 0x24: {
            // Only the enable bits 16 to 19 are stored. The active and pending bits are derived
            // each read from the NVIC through (exception, bit) tables.
            uint32_t v = n.shcsr & (0xFU << 16);
            const int act[][2] = {{4, 0}, {5, 1}, {3, 2}, {6, 3}, {7, 4}, {2, 5}, {11, 7}, {12, 8}, {14, 10}, {15, 11}};
            for (auto& a : act)
                if (n.active(a[0])) v |= 1U << a[1];
            const int pend[][2] = {{6, 12}, {4, 13}, {5, 14}, {11, 15}, {7, 20}, {3, 21}};
            for (auto& p : pend)
                if (n.pending(p[0])) v |= 1U << p[1];
            return v;
        }
        case 0x28: return cfsr;
        case 0x2C: return hfsr;
        case 0x30: return dfsr;
        case 0x34: return mmfar;
        case 0x38: return bfar;
        case 0x88: return cpacr;
        case 0x240: return 0x10110021U;  // MVFR0: single-precision FPU
        case 0x244: return 0x11000011U;
        case 0x248: return 0x00000040U;
        default: return 0;
    }
}

void Scb::write32(uint32_t offset, uint32_t value) {
    Nvic& n = chip().nvic;
    switch (offset) {
        // ICSR writes are write-one-to-act: each set bit pends or clears NMI, PendSV or SysTick,
        // and zero bits do nothing.
        case 0x04:
            if (value & (1U << 31)) n.set_pending(2);
            if (value & (1U << 28)) n.set_pending(14);
            if (value & (1U << 27)) n.clear_pending(14);
            if (value & (1U << 26)) n.set_pending(15);
            if (value & (1U << 25)) n.clear_pending(15);
            break;
        // VTOR keeps 128-byte alignment: the low seven bits are dropped.
        case 0x08: vtor = value & 0xFFFFFF80U; break;
        case 0x0C:
            if ((value >> 16) != 0x05FAU) break;  // without the key the write is ignored
            n.prigroup = (value >> 8) & 7U;
            // SYSRESETREQ becomes a reset stop of the virtual CPU, but only while a run is in
            // progress.
            if (value & (1U << 2)) {
                if (vcpu_is_running()) vcpu_request_stop(VcpuStopReset);
            }
            break;
        case 0x10: scr = value & 0x1EU; break;
        case 0x14: ccr = value; break;
        case 0x18: case 0x1C: case 0x20:
            for (int i = 0; i < 4; i++) n.set_shpr(static_cast<int>(offset - 0x18) + i, (value >> (8 * i)) & 0xFFU);
            break;
        case 0x24: {
            uint32_t before = n.shcsr;
            // Changing a fault enable can change what next() returns, so the CPU is kicked only
            // when the bits really changed.
            n.shcsr = value & (0xFU << 16);
            if (n.shcsr != before) vcpu_irq_kick();
            break;
        }
        // The fault status registers are write-one-to-clear: each set bit in the value clears that
        // bit.
        case 0x28: cfsr &= ~value; break;
        case 0x2C: hfsr &= ~value; break;
        case 0x30: dfsr &= ~value; break;
        case 0x34: mmfar = value; break;
        case 0x38: bfar = value; break;
        case 0x88: cpacr = value & (0xFU << 20); break;
        default: break;  // ICIALLU and the cache operations have nothing to do
    }
}

// Merges cfsr_bits into the sub-field for the fault kind: bits 0 to 7, 8 to 15, or 16 to 31. A
// valid address sets the VALID bit and the matching address register. A configurable fault whose
// handler is disabled escalates to HardFault with HFSR bit 30. For example, a BusFault with SHCSR
// bit 17 clear pends exception 3. Returns the exception pended.
int chip_fault_raise(ChipFault kind, uint32_t cfsr_bits, bool address_valid, uint32_t address) {
    Chip& c = chip();
    int e = 3;
    switch (kind) {
        case ChipFault::MemManage:
            c.scb.cfsr |= cfsr_bits & 0xFFU;
            if (address_valid) c.scb.cfsr |= 1U << 7, c.scb.mmfar = address;
            e = 4;
            break;
        case ChipFault::BusFault:
            c.scb.cfsr |= cfsr_bits & 0xFF00U;
            if (address_valid) c.scb.cfsr |= 1U << 15, c.scb.bfar = address;
            e = 5;
            break;
        case ChipFault::UsageFault:
            c.scb.cfsr |= cfsr_bits & 0xFFFF0000U;
            e = 6;
            break;
        case ChipFault::HardFault: break;
    }
    if (e != 3 && !c.nvic.enabled(e)) {
        c.scb.hfsr |= 1U << 30;  // escalated
        e = 3;
    }
    c.nvic.set_pending(e);
    return e;
}

// ---- SysTick -----------------------------------------------------------------

static uint64_t systick_clock_hz(uint32_t ctrl) {
    Rcc& r = chip().rcc;
    // CTRL bit 2 selects HCLK. Otherwise bits 22 and 23 of RCC offset 0xE0 choose 32000 Hz, 32768
    // Hz, or HCLK/8.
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

// A disabled counter reports no ticks, so its value stays frozen. The 128-bit product avoids
// overflow. For example, 1,000,000 ns at 8 MHz gives 8000 ticks.
uint64_t SysTickModel::ticks_since_base() const {
    if (!(ctrl_ & 1U)) return 0;
    uint64_t t = now_ns();
    if (t <= base_ns_) return 0;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(t - base_ns_) * systick_clock_hz(ctrl_)) / 1000000000U);
}

// Counts down from base_val_, reloading to LOAD after reaching zero, so the period is LOAD+1. z0
// is the tick count until the first zero. Example: v0 = 5, l = 9, n = 17 gives z0 = 5 and m = 12.
// That adds 1 + 12/10 = 2 crossings, r = 2, and the value is 10 - 2 = 8.
uint32_t SysTickModel::current_val(uint64_t* crossings) const {
    uint64_t n = ticks_since_base();
    uint64_t v0 = base_val_, l = load_;
    *crossings = base_crossings_;
    if (n == 0) return static_cast<uint32_t>(v0);
    // With LOAD zero the counter runs down once, stays at 0 and counts no crossings.
    if (l == 0) return v0 > n ? static_cast<uint32_t>(v0 - n) : 0;
    uint64_t z0 = v0 > 0 ? v0 : l + 1;
    if (n < z0) return static_cast<uint32_t>(v0 > 0 ? v0 - n : l - (n - 1));
    uint64_t m = n - z0;
    *crossings += 1 + m / (l + 1);
    uint64_t r = m % (l + 1);
    return r == 0 ? 0 : static_cast<uint32_t>(l + 1 - r);
}

// Folds elapsed ticks into the base, so a later change of CTRL or clock applies only from now.
// Counts taken before the change are kept.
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
        // COUNTFLAG (bit 16) is set while more zero crossings have happened than were seen at the
        // last CTRL read.
        case 0x0: return ctrl_ | (crossings > seen_crossings_ ? 1U << 16 : 0);
        case 0x4: return load_;
        case 0x8: return val;
        // CALIB reports the non-HCLK clock's ticks per 10 ms in the low 24 bits, together with a
        // fixed bit 30.
        case 0xC: return 0x40000000U | (static_cast<uint32_t>(systick_clock_hz(0) / 100) & 0xFFFFFFU);
        default: return 0;
    }
}

// peek32 has no side effects. Only a firmware read of CTRL marks the current crossings as seen.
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
            // Rebase under the old CTRL before storing the new one, so time spent disabled adds no
            // ticks and time spent enabled is not lost.
            rebase();
            ctrl_ = value & 7U;
            base_ns_ = now_ns();
            break;
        case 0x4: load_ = value & 0xFFFFFFU; break;
        // Any write to VAL clears the counter to 0 and clears COUNTFLAG, whatever value was
        // written. Past crossings are recorded as seen, not dropped.
        case 0x8: {
            uint64_t crossings;
            current_val(&crossings);
            base_val_ = 0, base_ns_ = now_ns(), base_crossings_ = crossings, seen_crossings_ = crossings;
            break;
        }
        default: break;
    }
}

// ---- DWT ---------------------------------------------------------------------
void Dwt::reset() { ctrl_ = 0, base_cycles_ = 0, base_ns_ = now_ns(); }

// Counting needs both CYCCNTENA and DEMCR TRCENA (bit 24). Clearing either freezes the count.
bool Dwt::counting() const { return (ctrl_ & 1U) && (chip().dcb.demcr_ & (1U << 24)); }

// Cycles are derived from virtual time at the current HCLK. This is why a clock change needs
// rebase() first.
uint64_t Dwt::cycles() const {
    if (!counting()) return base_cycles_;
    uint64_t t = now_ns();
    if (t <= base_ns_) return base_cycles_;
    return base_cycles_ + static_cast<uint64_t>((static_cast<unsigned __int128>(t - base_ns_) * chip().rcc.hclk_hz()) /
                                                1000000000U);
}

void Dwt::rebase() {
    base_cycles_ = cycles();
    base_ns_ = now_ns();
}

uint32_t Dwt::peek32(uint32_t offset) {
    switch (offset) {
        // DWT_CTRL reads back the stored bits plus a fixed value in the top four bits.
        case 0x0: return ctrl_ | (4U << 28);
        // CYCCNT is the low 32 bits of the 64-bit count, so it wraps like the hardware counter.
        // chip_cycles returns the full count.
        case 0x4: return static_cast<uint32_t>(cycles());
        default: return 0;
    }
}
uint32_t Dwt::read32(uint32_t offset) { return peek32(offset); }

void Dwt::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x0:
            // Rebase first, so cycles counted under the old enable state are kept.
            rebase();
            ctrl_ = value & 0x007FFFFFU;
            break;
        case 0x4:
            // Writing CYCCNT restarts counting from the written value at the current time.
            base_cycles_ = value;
            base_ns_ = now_ns();
            break;
        default: break;
    }
}

uint64_t chip_cycles() { return chip().dwt.cycles(); }

// ---- debug control -------------------------------------------------------------
uint32_t Dcb::read32(uint32_t offset) {
    switch (offset) {
        // DHCSR bit 0 reflects whether the config says a debugger is attached, and bit 16 always
        // reads set. Writes take effect only with the 0xA05F key.
        case 0x0: return (dhcsr_ & 0x2EU) | (chip().config.debugger_attached ? 1U : 0U) | (1U << 16);
        case 0xC: return demcr_;
        default: return 0;
    }
}

void Dcb::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x0:
            if ((value >> 16) == 0xA05FU) dhcsr_ = value & 0x2EU;
            break;
        case 0xC:
            // TRCENA gates DWT counting, so the DWT is rebased before DEMCR changes.
            chip().dwt.rebase();
            demcr_ = value & 0x010F0FF1U;
            break;
        default: break;
    }
}

// ---- MPU -----------------------------------------------------------------------
void Mpu::reset() {
    ctrl = 0, rnr = 0, mair0 = 0, mair1 = 0;
    rbar.fill(0);
    rlar.fill(0);
}

uint32_t Mpu::read32(uint32_t offset) {
    switch (offset) {
        // TYPE reports 8 regions in bits 15:8.
        case 0x00: return 8U << 8;
        case 0x04: return ctrl;
        case 0x08: return rnr;
        case 0x30: return mair0;
        case 0x34: return mair1;
        default:
            // RBAR and RLAR at 0x0C and 0x10 address region RNR. The aliases from 0x14 address
            // region (RNR & ~3) + alias. For example, RNR 5 at offset 0x1C gives alias 2, which is
            // region 6. Regions 8 and above read 0 and ignore writes.
            if (offset >= 0x0C && offset <= 0x28) {
                uint32_t alias = (offset - 0x0C) / 8;
                uint32_t region = alias == 0 ? rnr : (rnr & ~3U) + alias;
                if (region >= 8) return 0;
                return ((offset - 0x0C) % 8 == 0) ? rbar[region] : rlar[region];
            }
            return 0;
    }
}

void Mpu::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x04: ctrl = value & 7U; break;
        // RNR keeps 8 bits, so it can name a region that does not exist. Accesses through it then
        // read 0.
        case 0x08: rnr = value & 0xFFU; break;
        case 0x30: mair0 = value; break;
        case 0x34: mair1 = value; break;
        default:
            if (offset >= 0x0C && offset <= 0x28) {
                uint32_t alias = (offset - 0x0C) / 8;
                uint32_t region = alias == 0 ? rnr : (rnr & ~3U) + alias;
                if (region >= 8) return;
                if ((offset - 0x0C) % 8 == 0)
                    rbar[region] = value & 0xFFFFFFFFU;
                else
                    rlar[region] = value & 0xFFFFFFEFU;  // bit 4 is reserved on this core; LIMIT is bits 31:5
            }
            break;
    }
}

ChipMpuRegion chip_mpu_region(int index) {
    Mpu& m = chip().mpu;
    // An out-of-range index yields an all-zero region.
    if (index < 0 || index >= 8) return {0, 0};
    return {m.rbar[index], m.rlar[index]};
}
uint32_t chip_mpu_ctrl() { return chip().mpu.ctrl; }

// ---- processor state ---------------------------------------------------------
namespace {
// The processor registers live at file scope, outside Chip. Only core_reset clears them.
uint32_t g_control, g_msp, g_psp, g_fpscr, g_faultmask;
}
uint32_t core_control() { return g_control; }
// CONTROL keeps only its low three bits.
void core_set_control(uint32_t v) { g_control = v & 7U; }
uint32_t core_msp() { return g_msp; }
void core_set_msp(uint32_t v) { g_msp = v; }
uint32_t core_psp() { return g_psp; }
void core_set_psp(uint32_t v) { g_psp = v; }
uint32_t core_fpscr() { return g_fpscr; }
void core_set_fpscr(uint32_t v) { g_fpscr = v; }
uint32_t core_faultmask() { return g_faultmask; }
// FAULTMASK masks everything but NMI; the virtual CPU offers PRIMASK for that.
void core_set_faultmask(uint32_t v) {
    g_faultmask = v & 1U;
    vcpu_set_primask(g_faultmask != 0);
}
void core_reset() { g_control = 0, g_msp = 0, g_psp = 0, g_fpscr = 0, g_faultmask = 0; }

// Reports the breakpoint and requests a halt stop if a run is in progress, then aborts the process
// in either case.
void core_breakpoint(unsigned value) {
    report("breakpoint %u reached: machine halted", value);
    if (vcpu_is_running()) vcpu_request_stop(VcpuStopHalt);
    abort();  // a breakpoint outside a machine run has nowhere to go
}

}  // namespace vantrel_chip
