/*
 * Models the OCTOSPI1 write path with no byte buffer. The time when the last queued byte leaves
 * the wire, wire_end_ps_, serves as the FIFO, and the level and status flags are worked out from
 * it against virtual time on every read. Each byte stored to DR goes at once to the attached bus
 * device, stamped with its send time. update_request then drives the GPDMA request line from FTF,
 * and schedule sets one event at the half-drained point or at the wire's end. That event rechecks
 * the request and reschedules until the wire is empty, then sets TCF and tells the device the bus
 * is idle, once per burst. While the RCC gate is off or held in reset, registers read 0 and ignore
 * writes.
 */
#include "octospi.h"

#include "chip_state.h"

namespace vantrel_chip {

namespace {
constexpr uint32_t kEnr = 0x90, kRstr = 0x68, kEnBit = 4;  // AHB2ENR2 / AHB2RSTR2 OCTOSPI1EN
enum : uint32_t {
    R_CR = 0x000, R_DCR1 = 0x008, R_DCR2 = 0x00C, R_DCR3 = 0x010, R_DCR4 = 0x014, R_SR = 0x020, R_FCR = 0x024,
    R_DLR = 0x040, R_AR = 0x048, R_DR = 0x050, R_CCR = 0x100, R_TCR = 0x108, R_IR = 0x110, R_ABR = 0x120,
    R_LPTR = 0x130,
};
enum : uint32_t {
    CR_EN = 1U << 0, CR_ABORT = 1U << 1, CR_DMAEN = 1U << 2,
    SR_TEF = 1U << 0, SR_TCF = 1U << 1, SR_FTF = 1U << 2, SR_BUSY = 1U << 5,
};
// The block asks for more once half its FIFO has gone out.
constexpr uint32_t kRefillLevel = Octospi::kFifoBytes / 2;
}  // namespace

bool Octospi::clocked() const {
    const Rcc& r = chip().rcc;
    return r.clock_on(kEnr, kEnBit) && !r.in_reset(kRstr, kEnBit);
}

// Indirect write needs EN, FMODE (CR bits 28-29) at 00 and a data phase of 1, 2, 4 or 8 lines; in
// any other state DR stores are dropped.
bool Octospi::writing() const { return (cr_ & CR_EN) && ((cr_ >> 28) & 3U) == 0 && lines() != 0; }

unsigned Octospi::lines() const {
    // The DMODE field of CCR, bits 24-26. Values 0 and 5 to 7 give 0, which means no data phase.
    switch ((ccr_ >> 24) & 7U) {
        case 1: return 1;
        case 2: return 2;
        case 3: return 4;
        case 4: return 8;
        default: return 0;
    }
}

// Kernel clock: the system clock (OCTOSPISEL 00, the only selection the
// board uses).
uint64_t Octospi::byte_ps() const {
    uint64_t hz = chip_sysclk_hz();
    unsigned l = lines();
    if (hz == 0 || l == 0) return 0;
    // One clock is PRESCALER + 1 system clocks, and a byte takes 8 / lines clocks. At 160 MHz with
    // PRESCALER 1, a clock is 12500 ps and a byte on 4 lines is 25000 ps. A result of 0 means
    // nothing can be timed.
    uint64_t clock_ps = ((dcr2_ & 0xFFU) + 1) * 1000000000000ULL / hz;
    return clock_ps * (8 / l);
}

uint32_t Octospi::level(uint64_t t) const {
    uint64_t b = byte_ps();
    uint64_t t_ps = t * 1000;
    if (b == 0 || wire_end_ps_ <= t_ps) return 0;
    // The level is rounded up. At 25000 ps per byte with the wire ending 60000 ps after t, the
    // level is 3.
    return static_cast<uint32_t>((wire_end_ps_ - t_ps + b - 1) / b);
}

uint32_t Octospi::sr(uint64_t t) const {
    uint32_t lvl = level(t);
    uint32_t room = lvl >= kFifoBytes ? 0 : kFifoBytes - lvl;
    // push never refuses a byte, so the level can exceed 32. The FLEVEL field saturates at 32 and
    // room stops at 0. FTF needs room for FTHRES + 1 bytes, where FTHRES is CR bits 8-12.
    uint32_t v = flags_ | ((lvl > kFifoBytes ? kFifoBytes : lvl) << 8);
    if (writing() && room >= ((cr_ >> 8) & 0x1FU) + 1) v |= SR_FTF;
    if (lvl > 0) v |= SR_BUSY;
    return v;
}

void Octospi::update_request() {
    bool want = clocked() && writing() && (cr_ & CR_DMAEN) && (sr(now_ns()) & SR_FTF);
    // The GPDMA is told only about changes of the request state.
    if (want == request_) return;
    request_ = want;
    chip().gpdma1.request(kGpdmaReqOctospi1, want);
}

void Octospi::schedule() {
    if (ev_) return;
    uint64_t b = byte_ps();
    if (b == 0) return;
    uint64_t t_ps = now_ns() * 1000;
    // Wakes when kRefillLevel (16) bytes remain, so the DMA is asked for more. If that point is
    // already past, it wakes at the wire's end instead. The picosecond time is rounded up to whole
    // ns. An event already set is kept.
    uint64_t refill = wire_end_ps_ > uint64_t{kRefillLevel} * b ? wire_end_ps_ - uint64_t{kRefillLevel} * b : 0;
    uint64_t at_ps = refill > t_ps ? refill : wire_end_ps_;
    ev_ = vcpu_event_schedule((at_ps + 999) / 1000, on_event, this);
}

void Octospi::on_event(void* self) {
    auto* s = static_cast<Octospi*>(self);
    s->ev_ = 0;
    uint64_t t = now_ns();
    s->update_request();
    if (s->level(t) == 0) {
        if (!s->idle_told_) {
            s->idle_told_ = true;
            // idle_told_ lets the TCF check and the idle call happen once per burst. TCF needs DLR
            // + 1 bytes of this transfer: DLR 99 needs 100 bytes, and DLR all ones never sets it.
            if (s->dlr_ != 0xFFFFFFFFU && s->accepted_ >= uint64_t{s->dlr_} + 1) s->flags_ |= SR_TCF;
            if (s->device) s->device->octospi_idle(t);
        }
        return;
    }
    s->schedule();
}

void Octospi::push(uint8_t value) {
    uint64_t b = byte_ps();
    uint64_t t_ps = now_ns() * 1000;
    // A byte starts when the previous one ends, or now if the wire is idle, so back-to-back stores
    // queue end to end. push runs only while writing(), so lines() is non-zero in the per-clock
    // time b / (8 / lines).
    uint64_t start = wire_end_ps_ > t_ps ? wire_end_ps_ : t_ps;
    wire_end_ps_ = start + b;
    accepted_++;
    bytes_sent++;
    idle_told_ = false;
    if (device) device->octospi_byte(value, lines(), start / 1000, b / (8 / lines()));
    update_request();
    schedule();
}

void Octospi::reset(bool cancel_events) {
    if (cancel_events && ev_) vcpu_event_cancel(ev_);
    ev_ = 0;
    cr_ = dcr1_ = dcr2_ = dcr3_ = dcr4_ = dlr_ = ar_ = ccr_ = tcr_ = ir_ = abr_ = 0;
    lptr_ = 0;
    flags_ = 0;
    wire_end_ps_ = 0;
    accepted_ = 0;
    // idle_true_ starts true so an empty wire reports no idle. A raised DMA request is dropped
    // only when a chip exists, and with cancel_events false the event id is forgotten rather than
    // cancelled.
    idle_told_ = true;
    if (request_ && chip_or_null()) chip().gpdma1.request(kGpdmaReqOctospi1, false);
    request_ = false;
    bytes_sent = 0;
}

void Octospi::reset_if_held() {
    if (chip().rcc.in_reset(kRstr, kEnBit)) reset(true);
}

uint32_t Octospi::read(uint32_t offset, unsigned size) {
    if (!clocked()) return 0;
    uint32_t v = 0;
    switch (offset & ~3U) {
        case R_CR: v = cr_; break;
        case R_DCR1: v = dcr1_; break;
        case R_DCR2: v = dcr2_; break;
        case R_DCR3: v = dcr3_; break;
        case R_DCR4: v = dcr4_; break;
        case R_SR: v = sr(now_ns()); break;
        case R_DLR: v = dlr_; break;
        case R_AR: v = ar_; break;
        case R_CCR: v = ccr_; break;
        case R_TCR: v = tcr_; break;
        case R_IR: v = ir_; break;
        case R_ABR: v = abr_; break;
        case R_LPTR: v = lptr_; break;
        default: v = 0; break;
    }
    if (size >= 4) return v;
    uint32_t shift = (offset & 3U) * 8;
    // Narrow reads return the addressed bytes; a one-byte read at R_CR + 1 gives CR bits 8-15.
    return (v >> shift) & ((1U << (size * 8)) - 1U);
}

void Octospi::write(uint32_t offset, unsigned size, uint32_t value) {
    if (!clocked()) return;
    if ((offset & ~3U) == R_DR) {
        // A store of N bytes queues N bytes, lowest address first.
        if (!writing()) return;
        for (unsigned i = 0; i < size; i++) push(static_cast<uint8_t>(value >> (8 * i)));
        return;
    }
    if (size < 4) {
        uint32_t shift = (offset & 3U) * 8;
        uint32_t mask = ((1U << (size * 8)) - 1U) << shift;
        // Narrow writes merge into the register's current value, read back through read, so a byte
        // write at offset 1 changes bits 8-15 only. DR is handled above, so there each byte is
        // queued instead.
        value = (read(offset & ~3U, 4) & ~mask) | ((value << shift) & mask);
        offset &= ~3U;
    }
    switch (offset) {
        case R_CR:
            // Setting ABORT or clearing EN empties the FIFO by ending the wire now, and it resets
            // the byte count and the flags. ABORT itself never reads back.
            if ((value & CR_ABORT) || !(value & CR_EN)) {
                wire_end_ps_ = now_ns() * 1000;
                accepted_ = 0;
                flags_ = 0;
            }
            cr_ = value & ~CR_ABORT;
            break;
        case R_DCR1: dcr1_ = value; break;
        case R_DCR2: dcr2_ = value; break;
        case R_DCR3: dcr3_ = value; break;
        case R_DCR4: dcr4_ = value; break;
        // FCR clears the flags selected by bits 0, 1, 3 and 4 (mask 0x1B).
        case R_FCR: flags_ &= ~(value & 0x1BU); break;
        // A new DLR starts a fresh byte count for TCF.
        case R_DLR: dlr_ = value, accepted_ = 0; break;
        case R_AR: ar_ = value; break;
        case R_CCR: ccr_ = value; break;
        case R_TCR: tcr_ = value; break;
        case R_IR: ir_ = value; break;
        case R_ABR: abr_ = value; break;
        case R_LPTR: lptr_ = value; break;
        default: break;
    }
    // Any register write can change EN, DMAEN, FTHRES or the mode, so the request is re-evaluated
    // after each one.
    update_request();
}

void chip_octospi1_attach(OctospiBusDevice* d) { chip().octospi1.device = d; }

}  // namespace vantrel_chip
