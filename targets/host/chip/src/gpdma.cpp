/*
 * Models GPDMA1 with 16 channels. A channel is started by setting EN in CCR: a software-request
 * (memory-to-memory) channel moves each whole block in a device event timed at kMemoryNsPerByte
 * per byte, while a peripheral channel moves units in service() whenever its request line is
 * active and its trigger allows. Each unit is read from the source and written to the destination
 * either through a peripheral model (addresses in the block space) or directly in host memory. At
 * the end of a block the next linked-list item is read from host memory to reload the registers,
 * and a channel with no link stops with TC. Flags enabled in CCR drive the channel's NVIC line,
 * and service() defers nested calls made from inside a unit through depth_ and pending_.
 */
#include "gpdma.h"

#include <string.h>

#include <algorithm>

#include "chip_state.h"
#include "host_memory.h"

namespace vantrel_chip {

namespace {
// RCC enable and reset bits of GPDMA1, used by clocked(): with the clock off or the block held in
// reset, registers read 0 and writes are ignored.
constexpr uint32_t kEnr = 0x88, kRstr = 0x60, kEnBit = 0;  // AHB1ENR / AHB1RSTR GPDMA1EN
// Channel n's registers start at 0x50 + n × 0x80.
constexpr uint32_t kChannelBase = 0x50, kChannelStride = 0x80;
enum : uint32_t {
    R_CLBAR = 0x00, R_CFCR = 0x0C, R_CSR = 0x10, R_CCR = 0x14, R_CTR1 = 0x40, R_CTR2 = 0x44,
    R_CBR1 = 0x48, R_CSAR = 0x4C, R_CDAR = 0x50, R_CTR3 = 0x54, R_CBR2 = 0x58, R_CLLR = 0x7C,
};
enum : uint32_t {
    CCR_EN = 1U << 0, CCR_RESET = 1U << 1, CCR_SUSP = 1U << 2,
    CSR_IDLEF = 1U << 0, F_TC = 1U << 8, F_HT = 1U << 9, F_DTE = 1U << 10, F_ULE = 1U << 11,
    // kFlags covers bits 8..14, which are both the flags in CSR and their interrupt enables in
    // CCR; update_irq ANDs the two.
    F_USE = 1U << 12, F_SUSP = 1U << 13, F_TO = 1U << 14, kFlags = 0x7F00U,
    CTR2_SWREQ = 1U << 9,
    CLLR_ULL = 1U << 16, CLLR_UB2 = 1U << 25, CLLR_UT3 = 1U << 26, CLLR_UDA = 1U << 27, CLLR_USA = 1U << 28,
    // CLLR_LA is the offset of the next item, added to the 64 KiB-aligned base in CLBAR.
    CLLR_UB1 = 1U << 29, CLLR_UT2 = 1U << 30, CLLR_UT1 = 1U << 31, CLLR_LA = 0xFFFCU,
};
// The NVIC line of each channel; channels 8..15 sit at 80..87, not after 36.
constexpr int kIrq[Gpdma::kChannels] = {29, 30, 31, 32, 33, 34, 35, 36, 80, 81, 82, 83, 84, 85, 86, 87};
// Zero-length items linked in a ring would spin for ever in one call.
constexpr int kMaxEmptyItems = 64;

// Field extractors for the transfer registers; width() maps a data-width code to bytes, 0 to 1, 1
// to 2, and 2 or 3 to 4.
uint32_t bndt(uint32_t cbr1) { return cbr1 & 0xFFFFU; }
uint32_t trigpol(uint32_t ctr2) { return (ctr2 >> 24) & 3U; }
uint32_t trigm(uint32_t ctr2) { return (ctr2 >> 14) & 3U; }
uint32_t trigsel(uint32_t ctr2) { return (ctr2 >> 16) & 0x3FU; }
uint32_t reqsel(uint32_t ctr2) { return ctr2 & 0x7FU; }
uint32_t tcem(uint32_t ctr2) { return (ctr2 >> 30) & 3U; }
unsigned width(uint32_t log2) { return log2 >= 2 ? 4U : 1U << log2; }

// One context per channel, at a fixed address, so the pointer handed to the event scheduler stays
// valid while the event is pending; enable() rewrites it.
struct EventContext {
    Gpdma* dma;
    int channel;
};
EventContext g_event_context[Gpdma::kChannels];
}  // namespace

bool Gpdma::clocked() const {
    const Rcc& r = chip().rcc;
    return r.clock_on(kEnr, kEnBit) && !r.in_reset(kRstr, kEnBit);
}

// IDLEF is derived: a channel is idle while stopped or suspended.
uint32_t Gpdma::csr(const Channel& c) const {
    uint32_t v = c.flags;
    if (!c.running || (c.ccr & CCR_SUSP)) v |= CSR_IDLEF;
    return v;
}

// The NVIC is called only when the line changes; c.line caches the last level and also feeds MISR.
void Gpdma::update_irq(int n) {
    Channel& c = ch_[static_cast<size_t>(n)];
    bool line = (c.flags & c.ccr & kFlags) != 0;
    if (line != c.line) chip().nvic.set_line(kIrq[n], c.line = line);
}

// Lines raised before the wipe are lowered after it; request levels in req_ are kept.
void Gpdma::reset(bool cancel_events) {
    for (int n = 0; n < kChannels; n++) {
        Channel& c = ch_[static_cast<size_t>(n)];
        if (cancel_events && c.ev) vcpu_event_cancel(c.ev);
        bool line = c.line;
        c = Channel{};
        if (line) chip().nvic.set_line(kIrq[n], false);
    }
    seccfgr_ = privcfgr_ = rcfglockr_ = 0;
    depth_ = 0;
    pending_ = 0;
}

void Gpdma::reset_if_held() {
    if (chip().rcc.in_reset(kRstr, kEnBit)) reset(true);
}

uint32_t Gpdma::peek32(uint32_t offset) {
    if (offset < kChannelBase) {
        switch (offset) {
            case 0x00: return seccfgr_;
            case 0x04: return privcfgr_;
            case 0x08: return rcfglockr_;
            case 0x0C: {
                uint32_t misr = 0;
                for (int n = 0; n < kChannels; n++)
                    if (ch_[static_cast<size_t>(n)].line) misr |= 1U << n;
                return misr;
            }
            default: return 0;
        }
    }
    uint32_t rel = offset - kChannelBase;
    int n = static_cast<int>(rel / kChannelStride);
    // Offsets past channel 15 read 0.
    if (n >= kChannels) return 0;
    return channel_read(n, rel % kChannelStride);
}

uint32_t Gpdma::read32(uint32_t offset) { return clocked() ? peek32(offset) : 0; }

uint32_t Gpdma::channel_read(int n, uint32_t reg) const {
    const Channel& c = ch_[static_cast<size_t>(n)];
    switch (reg) {
        // Only the upper 16 bits of CLBAR are visible; clbar is 64 bits wide so its high half can
        // hold the upper half of a host address.
        case R_CLBAR: return static_cast<uint32_t>(c.clbar) & 0xFFFF0000U;
        case R_CSR: return csr(c);
        case R_CCR: return c.ccr;
        case R_CTR1: return c.ctr1;
        case R_CTR2: return c.ctr2;
        case R_CBR1: return c.cbr1;
        case R_CSAR: return static_cast<uint32_t>(c.csar);
        case R_CDAR: return static_cast<uint32_t>(c.cdar);
        // CTR3 and CBR2 exist only on channels 12..15.
        case R_CTR3: return n >= 12 ? c.ctr3 : 0;
        case R_CBR2: return n >= 12 ? c.cbr2 : 0;
        case R_CLLR: return c.cllr;
        default: return 0;
    }
}

// A 64-bit view of the address registers for host pointers: CLBAR, CSAR and CDAR return their full
// width, any other register its 32-bit value.
uint64_t Gpdma::read_address(uint32_t offset) {
    if (!clocked() || offset < kChannelBase) return read(offset, 4);
    uint32_t rel = offset - kChannelBase;
    int n = static_cast<int>(rel / kChannelStride);
    if (n >= kChannels) return 0;
    const Channel& c = ch_[static_cast<size_t>(n)];
    switch (rel % kChannelStride) {
        case R_CLBAR: return c.clbar & ~uint64_t{0xFFFF};
        case R_CSAR: return c.csar;
        case R_CDAR: return c.cdar;
        default: return read(offset, 4);
    }
}

// Writes a full 64-bit address to CLBAR, CSAR or CDAR under the same lock as channel_write; any
// other offset falls back to a 32-bit write of the low half.
void Gpdma::write_address(uint32_t offset, uint64_t value) {
    if (!clocked()) return;
    if (offset >= kChannelBase) {
        uint32_t rel = offset - kChannelBase;
        int n = static_cast<int>(rel / kChannelStride);
        if (n < kChannels) {
            Channel& c = ch_[static_cast<size_t>(n)];
            bool locked = c.running && !(c.ccr & CCR_SUSP);
            switch (rel % kChannelStride) {
                case R_CLBAR:
                    if (!locked) c.clbar = value & ~uint64_t{0xFFFF};
                    return;
                case R_CSAR:
                    if (!locked) c.csar = value, c.checked = false;
                    return;
                case R_CDAR:
                    if (!locked) c.cdar = value, c.checked = false;
                    return;
                default: break;
            }
        }
    }
    write(offset, 4, static_cast<uint32_t>(value));
}

void Gpdma::write32(uint32_t offset, uint32_t value) {
    if (!clocked()) return;
    if (offset < kChannelBase) {
        // One bit per channel; RCFGLOCKR bits can only be set.
        if (offset == 0x00) seccfgr_ = value & 0xFFFFU;
        if (offset == 0x04) privcfgr_ = value & 0xFFFFU;
        if (offset == 0x08) rcfglockr_ |= value & 0xFFFFU;
        return;
    }
    uint32_t rel = offset - kChannelBase;
    int n = static_cast<int>(rel / kChannelStride);
    if (n < kChannels) channel_write(n, rel % kChannelStride, value);
}

void Gpdma::channel_write(int n, uint32_t reg, uint32_t value) {
    Channel& c = ch_[static_cast<size_t>(n)];
    // Configuration registers are read-only while the channel runs.
    bool locked = c.running && !(c.ccr & CCR_SUSP);
    switch (reg) {
        case R_CFCR:
            c.flags &= ~(value & kFlags);
            update_irq(n);
            return;
        case R_CCR: {
            // RESET stops the channel without setting a flag and cancels its pending event; EN is
            // not in the kept mask, so it clears.
            if (value & CCR_RESET) {
                if (c.ev) vcpu_event_cancel(c.ev);
                c.ev = 0;
                c.running = false;
                c.trigger_leave = false;
                c.burst_left = 0;
                c.checked = false;
                c.flags &= ~F_SUSP;
                c.ccr = value & 0x00C37F00U;  // PRIO, LAP, LSM and the interrupt enables survive
                update_irq(n);
                return;
            }
            uint32_t old = c.ccr;
            // EN is carried over from the old value, so writing 0 does not stop a running channel,
            // and setting it goes through enable(). If the channel has already finished by the end
            // of this write (an empty list or a block done at once), EN clears again below.
            c.ccr = (value & 0x00C37F07U & ~CCR_RESET) | (old & CCR_EN);
            // F_SUSP is raised only when a running channel becomes suspended, and cleared by any
            // write with SUSP clear.
            if ((value & CCR_SUSP) && !(old & CCR_SUSP) && c.running) c.flags |= F_SUSP;
            if (!(value & CCR_SUSP)) c.flags &= ~F_SUSP;
            if ((value & CCR_EN) && !c.running) {
                c.ccr |= CCR_EN;
                enable(n);
            } else if (!(value & CCR_SUSP) && (old & CCR_SUSP) && c.running) {
                service(n);
            }
            if (!c.running) c.ccr &= ~CCR_EN;
            update_irq(n);
            return;
        }
        default: break;
    }
    if (locked) return;
    switch (reg) {
        case R_CLBAR: c.clbar = (c.clbar & ~uint64_t{0xFFFFFFFF}) | (value & 0xFFFF0000U); break;
        case R_CTR1: c.ctr1 = value & 0xDEFF7EFBU; c.checked = false; break;
        case R_CTR2: c.ctr2 = value & 0xC33FFE7FU; break;
        case R_CBR1: c.cbr1 = value; c.checked = false; break;
        case R_CSAR: c.csar = (c.csar & ~uint64_t{0xFFFFFFFF}) | value; c.checked = false; break;
        case R_CDAR: c.cdar = (c.cdar & ~uint64_t{0xFFFFFFFF}) | value; c.checked = false; break;
        case R_CTR3: if (n >= 12) c.ctr3 = value; break;
        case R_CBR2: if (n >= 12) c.cbr2 = value; break;
        // Channels 12..15 also have the UT3 and UB2 update bits, hence the wider mask.
        case R_CLLR: c.cllr = value & (n >= 12 ? 0xFE01FFFCU : 0xF801FFFCU); break;
        default: break;
    }
}

// Per-block state restarts; block_bytes records the block length for the half-transfer flag. A
// memory-to-memory channel schedules its whole block at once, BNDT × kMemoryNsPerByte ns ahead,
// instead of moving in service().
void Gpdma::enable(int n) {
    Channel& c = ch_[static_cast<size_t>(n)];
    c.running = true;
    c.trigger_leave = false;
    c.burst_left = 0;
    c.half_seen = false;
    c.checked = false;
    // An empty first block with a link means: start from the first item.
    if (bndt(c.cbr1) == 0 && (c.cllr & ~3U) != 0 && !load_item(n)) return;
    c.block_bytes = bndt(c.cbr1);
    if (c.ctr2 & CTR2_SWREQ) {
        g_event_context[n] = EventContext{this, n};
        c.ev = vcpu_event_schedule(now_ns() + uint64_t{bndt(c.cbr1)} * kMemoryNsPerByte, on_memory_block,
                                   &g_event_context[n]);
        return;
    }
    service(n);
}

void Gpdma::stop(int n, uint32_t flag) {
    Channel& c = ch_[static_cast<size_t>(n)];
    c.running = false;
    c.ccr &= ~CCR_EN;
    c.flags |= flag;
    c.trigger_leave = false;
    c.burst_left = 0;
    if (c.ev) vcpu_event_cancel(c.ev);
    c.ev = 0;
    update_irq(n);
}

// Runs when a memory block's time is up: moves the whole block, then steps through up to 64 empty
// items, and reschedules for the next non-empty block's length. If still running with nothing to
// move after that, the channel stops with ULE. A suspended channel returns without rescheduling.
void Gpdma::on_memory_block(void* context) {
    auto* ctx = static_cast<EventContext*>(context);
    Gpdma& d = *ctx->dma;
    Channel& c = d.ch_[static_cast<size_t>(ctx->channel)];
    c.ev = 0;
    if (!c.running) return;
    if (c.ccr & CCR_SUSP) {  // resumed later by the CCR write
        return;
    }
    int empty = 0;
    while (c.running && bndt(c.cbr1) > 0) {
        if (!d.move_unit(ctx->channel)) return;
    }
    while (c.running && bndt(c.cbr1) == 0 && empty++ < kMaxEmptyItems) d.end_of_block(ctx->channel);
    if (c.running && bndt(c.cbr1) > 0)
        c.ev = vcpu_event_schedule(now_ns() + uint64_t{bndt(c.cbr1)} * kMemoryNsPerByte, on_memory_block, context);
    else if (c.running)
        d.stop(ctx->channel, F_ULE);
    d.update_irq(ctx->channel);
}

// A peripheral channel needs its request line active. With a trigger (TRIGPOL not 0), mode 3
// allows burst_left units per trigger; the other modes allow moving until the end of the block,
// where end_of_block clears trigger_leave.
bool Gpdma::may_move(Channel& c) const {
    if (!c.running || (c.ccr & CCR_SUSP)) return false;
    if (c.ctr2 & CTR2_SWREQ) return false;  // memory blocks move in their event
    if (!req_[reqsel(c.ctr2)]) return false;
    if (trigpol(c.ctr2) == 0) return true;
    return trigm(c.ctr2) == 3 ? c.burst_left > 0 : c.trigger_leave;
}

// A unit written to a peripheral can raise a request that calls service() again; while depth_ is
// above zero such calls only set the channel's bit in pending_, drained lowest channel first once
// the outermost call returns. This channel's own bit is skipped, since its loop has already run.
void Gpdma::service(int n) {
    Channel& c = ch_[static_cast<size_t>(n)];
    if (depth_ > 0) {  // inside another channel's unit: served when that returns
        pending_ |= 1U << n;
        return;
    }
    depth_++;
    int empty = 0;
    while (c.running) {
        if (bndt(c.cbr1) == 0) {
            // empty resets whenever a unit moves, so only consecutive empty items count towards
            // the limit.
            if (empty++ >= kMaxEmptyItems) {
                stop(n, F_ULE);
                break;
            }
            end_of_block(n);
            continue;
        }
        if (!may_move(c)) break;
        empty = 0;
        if (!move_unit(n)) break;
    }
    depth_--;
    update_irq(n);
    while (depth_ == 0 && pending_ != 0) {
        int m = __builtin_ctz(pending_);
        pending_ &= pending_ - 1;
        if (m != n) service(m);
    }
}

void Gpdma::service_all_on_request(unsigned rs) {
    for (int n = 0; n < kChannels; n++) {
        const Channel& c = ch_[static_cast<size_t>(n)];
        if (c.running && !(c.ctr2 & CTR2_SWREQ) && reqsel(c.ctr2) == rs) service(n);
    }
}

// The level is stored even with the clock off; only an active level served while clocked moves
// data now. Request numbers out of range are ignored.
void Gpdma::request(unsigned rs, bool active) {
    if (rs >= kGpdmaRequests) return;
    req_[rs] = active;
    if (active && clocked()) service_all_on_request(rs);
}

// Tells a trigger source whether any running channel listens on trigger ts.
bool Gpdma::trigger_used(unsigned ts) const {
    for (const Channel& c : ch_)
        if (c.running && trigpol(c.ctr2) != 0 && trigsel(c.ctr2) == ts) return true;
    return false;
}

void Gpdma::trigger(unsigned ts) {
    if (!clocked()) return;
    for (int n = 0; n < kChannels; n++) {
        Channel& c = ch_[static_cast<size_t>(n)];
        if (!c.running || trigpol(c.ctr2) == 0 || trigsel(c.ctr2) != ts) continue;
        // A trigger arriving before the previous one is used up sets TO. In burst mode it allows
        // BRLEN + 1 units: a field of 3 allows 4.
        if (trigm(c.ctr2) == 3) {
            if (c.burst_left > 0) c.flags |= F_TO;
            c.burst_left = ((c.ctr1 >> 4) & 0x3FU) + 1;
        } else {
            if (c.trigger_leave) c.flags |= F_TO;
            c.trigger_leave = true;
        }
        service(n);
    }
}

// A 32-bit address from a linked item is widened: with the upper half of vantrel_chip_space it is
// used if it lands in the block space, otherwise with the upper half of CLBAR as a host address.
uint64_t Gpdma::item_address(const Channel& c, uint32_t word) const {
    auto space = reinterpret_cast<uintptr_t>(vantrel_chip_space);
    uint64_t in_space = (uint64_t{space} & ~uint64_t{0xFFFFFFFF}) | word;
    if (in_block_space(in_space)) return in_space;
    return (c.clbar & ~uint64_t{0xFFFFFFFF}) | word;
}

// Block-space addresses go through the model mapped there, and an unmapped one fails, which stops
// the channel with DTE; other addresses are host memory that check_block has tested.
bool Gpdma::bus_read(uint64_t addr, unsigned size, uint32_t* value) {
    if (in_block_space(addr)) {
        uint32_t off;
        Peripheral* m = model_at(addr, &off);
        if (m == nullptr) return false;
        *value = m->read(off, size);
        return true;
    }
    uint32_t v = 0;
    memcpy(&v, reinterpret_cast<const void*>(addr), size);
    *value = v;
    return true;
}

bool Gpdma::bus_write(uint64_t addr, unsigned size, uint32_t value) {
    if (in_block_space(addr)) {
        uint32_t off;
        Peripheral* m = model_at(addr, &off);
        if (m == nullptr) return false;
        m->write(off, size, value);
        return true;
    }
    memcpy(reinterpret_cast<void*>(addr), &value, size);
    return true;
}

// The memory side of a block must exist before a byte moves; registers are
// checked on each access.
bool Gpdma::check_block(Channel& c) {
    // The result is cached until CSAR, CDAR, CTR1 or CBR1 change or a new block starts; a side
    // that does not increment only needs one data width of room.
    if (c.checked) return true;
    uint64_t len = bndt(c.cbr1);
    bool sinc = c.ctr1 & (1U << 3), dinc = c.ctr1 & (1U << 19);
    uint64_t slen = sinc ? len : width(c.ctr1 & 3U), dlen = dinc ? len : width((c.ctr1 >> 16) & 3U);
    if (!in_block_space(c.csar) && !host_memory_usable(c.csar, slen, false)) return false;
    if (!in_block_space(c.cdar) && !host_memory_usable(c.cdar, dlen, true)) return false;
    c.checked = true;
    return true;
}

bool Gpdma::move_unit(int n) {
    Channel& c = ch_[static_cast<size_t>(n)];
    if (!check_block(c)) {
        stop(n, F_DTE);
        return false;
    }
    // A unit is the larger data width, cut to the bytes left. Example: byte source, word
    // destination, 8 bytes: each unit reads 4 single bytes, assembled least significant first, and
    // writes one word, so two units empty the block.
    unsigned sw = width(c.ctr1 & 3U), dw = width((c.ctr1 >> 16) & 3U);
    unsigned unit = std::max(sw, dw);
    uint32_t left = bndt(c.cbr1);
    if (unit > left) unit = left;
    bool sinc = c.ctr1 & (1U << 3), dinc = c.ctr1 & (1U << 19);
    uint64_t data = 0;
    for (unsigned got = 0; got < unit; got += sw) {
        uint32_t v;
        if (!bus_read(c.csar, sw, &v)) {
            stop(n, F_DTE);
            return false;
        }
        data |= uint64_t{v} << (8 * got);
        if (sinc) c.csar += sw;
    }
    for (unsigned put = 0; put < unit; put += dw) {
        uint32_t v = static_cast<uint32_t>(data >> (8 * put));
        // Keeps only the bytes of the destination width.
        if (dw < 4) v &= (1U << (8 * dw)) - 1U;
        if (!bus_write(c.cdar, dw, v)) {
            stop(n, F_DTE);
            return false;
        }
        if (dinc) c.cdar += dw;
    }
    c.moved += unit;
    left -= unit;
    c.cbr1 = (c.cbr1 & ~0xFFFFU) | left;
    if (trigpol(c.ctr2) != 0 && trigm(c.ctr2) == 3 && c.burst_left > 0) c.burst_left--;
    // HT is set once per block when half or less remains; a 100-byte block sets it when 50 remain,
    // and a 1-byte block never does.
    if (!c.half_seen && c.block_bytes > 1 && left <= c.block_bytes / 2) {
        c.half_seen = true;
        c.flags |= F_HT;
    }
    return true;
}

// With no link the channel stops with TC. Otherwise TC is set at each item end for TCEM 0..2 only,
// and the next item is loaded; a load failure has already stopped the channel with ULE.
void Gpdma::end_of_block(int n) {
    Channel& c = ch_[static_cast<size_t>(n)];
    if (trigm(c.ctr2) != 3) c.trigger_leave = false;
    c.half_seen = false;
    c.checked = false;
    if ((c.cllr & ~3U) == 0) {
        stop(n, F_TC);
        return;
    }
    uint32_t mode = tcem(c.ctr2);
    if (mode == 0 || mode == 1 || mode == 2) c.flags |= F_TC;
    if (!load_item(n)) return;
    c.block_bytes = bndt(c.cbr1);
    update_irq(n);
}

// An item holds one word per update bit, in the order CTR1, CTR2, CBR1, CSAR, CDAR, then CTR3 and
// CBR2 on channels 12..15, then CLLR. Example: UT1, UB1 and ULL mean three words. An item with no
// words, in the block space, or in unusable host memory stops the channel with ULE.
bool Gpdma::load_item(int n) {
    Channel& c = ch_[static_cast<size_t>(n)];
    uint64_t addr = (c.clbar & ~uint64_t{0xFFFF}) + (c.cllr & CLLR_LA);
    uint32_t bits = c.cllr;
    static const uint32_t order_low[] = {CLLR_UT1, CLLR_UT2, CLLR_UB1, CLLR_USA, CLLR_UDA};
    int words = 0;
    for (uint32_t b : order_low) words += (bits & b) ? 1 : 0;
    if (n >= 12) words += ((bits & CLLR_UT3) ? 1 : 0) + ((bits & CLLR_UB2) ? 1 : 0);
    words += (bits & CLLR_ULL) ? 1 : 0;
    if (words == 0 || in_block_space(addr) || !host_memory_usable(addr, uint64_t(words) * 4, false)) {
        stop(n, F_ULE);
        return false;
    }
    // At most eight update bits exist, so eight words suffice.
    uint32_t w[8];
    memcpy(w, reinterpret_cast<const void*>(addr), size_t(words) * 4);
    int i = 0;
    if (bits & CLLR_UT1) c.ctr1 = w[i++] & 0xDEFF7EFBU;
    if (bits & CLLR_UT2) c.ctr2 = w[i++] & 0xC33FFE7FU;
    if (bits & CLLR_UB1) c.cbr1 = w[i++];
    if (bits & CLLR_USA) c.csar = item_address(c, w[i++]);
    if (bits & CLLR_UDA) c.cdar = item_address(c, w[i++]);
    if (n >= 12 && (bits & CLLR_UT3)) c.ctr3 = w[i++];
    if (n >= 12 && (bits & CLLR_UB2)) c.cbr2 = w[i++];
    if (bits & CLLR_ULL) c.cllr = w[i++] & (n >= 12 ? 0xFE01FFFCU : 0xF801FFFCU);
    c.checked = false;
    return true;
}

// Entry points for peripherals to drive request lines and triggers of GPDMA1.
void chip_dma_request(unsigned reqsel, bool active) { chip().gpdma1.request(reqsel, active); }
void chip_dma_trigger(unsigned trigsel) { chip().gpdma1.trigger(trigsel); }

}  // namespace vantrel_chip
