/*
 * Models two SPI host blocks that shift frames one at a time, on scheduled events, to attached
 * SpiBusDevice objects. TXDR writes queue frames. kick starts the front frame when the block is
 * enabled, master, started and allowed to send. on_event then runs frame_end, which offers the
 * frame to every device, keeps the reply in the receive FIFO in full duplex and kicks the next
 * frame. Status is assembled on demand by sr() from sticky flags, FIFO levels and counts. After
 * each access or event, update_irq derives the interrupt line and the GPDMA transmit request from
 * that status.
 */
#include "spi.h"

#include <algorithm>

#include "chip_state.h"
#include "dma_request.h"

namespace vantrel_chip {

namespace {
constexpr uint32_t CR1_SPE = 1U << 0, CR1_CSTART = 1U << 9, CR1_CSUSP = 1U << 10, CR1_HDDIR = 1U << 11,
                   CR1_SSI = 1U << 12;
constexpr uint32_t CFG2_COMM_Pos = 17, CFG2_MASTER = 1U << 22, CFG2_LSBFRST = 1U << 23, CFG2_CPHA = 1U << 24,
                   CFG2_CPOL = 1U << 25, CFG2_SSM = 1U << 26, CFG2_SSIOP = 1U << 28;
constexpr uint32_t CFG1_BPASS = 1U << 31, CFG1_TXDMAEN = 1U << 15;
constexpr uint32_t SR_RXP = 1U << 0, SR_TXP = 1U << 1, SR_DXP = 1U << 2, SR_EOT = 1U << 3, SR_TXTF = 1U << 4,
                   SR_UDR = 1U << 5, SR_OVR = 1U << 6, SR_CRCE = 1U << 7, SR_TIFRE = 1U << 8, SR_MODF = 1U << 9,
                   SR_SUSP = 1U << 11, SR_TXC = 1U << 12;
// Flags that a write to offset 0x18 may clear; TXC is computed, so it is never stored.
constexpr uint32_t kSticky = SR_EOT | SR_TXTF | SR_UDR | SR_OVR | SR_CRCE | SR_TIFRE | SR_MODF | SR_SUSP;
constexpr unsigned kFifoBytes = 16;  // SPI1 and SPI2
enum Comm { FullDuplex = 0, TransmitOnly = 1, ReceiveOnly = 2, HalfDuplex = 3 };

// Mirrors the low bits; for example, 0b0001 with 4 bits gives 0b1000.
uint32_t reverse_bits(uint32_t v, unsigned bits) {
    uint32_t r = 0;
    for (unsigned i = 0; i < bits; i++) r |= ((v >> i) & 1U) << (bits - 1 - i);
    return r;
}
// Handles 32 bits separately because shifting 1U by 32 is undefined.
uint32_t mask_bits(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFU : (1U << bits) - 1U; }
}  // namespace

// Any index other than 1 configures the block as SPI2.
Spi::Spi(int index) : index_(index) {
    if (index == 1) {
        irqn_ = 59, enr_ = 0xA4, rstr_ = 0x7C, bit_ = 12;  // APB2ENR / APB2RSTR SPI1
        stuck_name_ = "SPI1_SR (no transfer started: CSTART clear)";
    } else {
        irqn_ = 60, enr_ = 0x9C, rstr_ = 0x74, bit_ = 14;  // APB1ENR1 / APB1RSTR1 SPI2
        stuck_name_ = "SPI2_SR (no transfer started: CSTART clear)";
    }
}

bool Spi::clocked() const {
    const Rcc& r = chip().rcc;
    return r.clock_on(enr_, bit_) && !r.in_reset(rstr_, bit_);
}

bool Spi::enabled() const { return cr1_ & CR1_SPE; }

uint32_t Spi::kernel_hz() const {
    Rcc& r = chip().rcc;
    uint32_t ccipr1 = r.peek32(0xE0);
    // SPI1 takes bits 20..21 and SPI2 takes bits 16..17. Selection 0 is APB2 for SPI1 and APB1 for
    // SPI2.
    uint32_t sel = index_ == 1 ? (ccipr1 >> 20) & 3U : (ccipr1 >> 16) & 3U;  // SPI1SEL / SPI2SEL
    switch (sel) {
        case 0: return r.pclk_hz(index_ == 1 ? 2 : 1);
        case 1: return r.sysclk_hz();
        case 2: return r.ready(Osc::HSI16) ? 16000000 : 0;
        default: return r.ready(Osc::MSIK) ? r.osc_hz(Osc::MSIK) : 0;
    }
}

// DSIZE + 1 bits, at least 4. Frames of up to 8 bits take 1 byte, up to 16 take 2, and longer
// frames take 4.
unsigned Spi::frame_bits() const { return std::max(4U, (cfg1_ & 0x1FU) + 1); }
unsigned Spi::frame_bytes() const {
    unsigned b = frame_bits();
    return b <= 8 ? 1 : b <= 16 ? 2 : 4;
}

// Example: a 16 MHz kernel clock with prescaler field 0 divides by 2, so 8 bits with MIDI 0 take
// 16 clocks, which is 1000 ns. Without a kernel clock the result is kNever.
uint64_t Spi::frame_ns(unsigned bits) const {
    uint32_t hz = kernel_hz();
    if (hz == 0) return kNever;
    uint64_t presc = (cfg1_ & CFG1_BPASS) ? 1 : 2ULL << ((cfg1_ >> 28) & 7U);
    uint64_t midi = (cfg2_ >> 4) & 0xFU;
    uint64_t clocks = presc * (bits + midi);
    return (clocks * 1000000000ULL + hz - 1) / hz;
}

uint32_t Spi::sr() const {
    uint32_t v = flags_;
    unsigned packet = ((cfg1_ >> 5) & 0xFU) + 1;
    // A packet is FTHLV + 1 frames. TXP needs room for a whole packet in bytes, while RXP counts
    // received frames.
    if (kFifoBytes - fifo_bytes_used(tx_) >= packet * frame_bytes()) v |= SR_TXP;
    if (rx_.size() >= packet) v |= SR_RXP;
    if ((v & SR_TXP) && (v & SR_RXP)) v |= SR_DXP;
    if (tx_.empty() && !shifting_) v |= SR_TXC;
    // Bits 13..14 report at most 3 received frames.
    unsigned lvl = static_cast<unsigned>(std::min<size_t>(rx_.size(), 3));
    v |= lvl << 13;
    uint32_t tsize = cr2_ & 0xFFFFU;
    // CTSIZE holds the frames still to send, or 0 once sent_ reaches TSIZE.
    if (tsize > sent_) v |= (tsize - sent_) << 16;  // CTSIZE
    return v;
}

void Spi::update_irq() {
    uint32_t v = sr();
    // Each IER bit enables its flag. The TXP and DXP interrupts count only while SPE is set.
    bool on = ((ier_ & (1U << 0)) && (v & SR_RXP)) || ((ier_ & (1U << 1)) && (v & SR_TXP) && enabled()) ||
              ((ier_ & (1U << 2)) && (v & SR_DXP) && enabled()) ||
              ((ier_ & (1U << 3)) && (v & (SR_EOT | SR_SUSP))) || ((ier_ & (1U << 4)) && (v & SR_TXTF)) ||
              ((ier_ & (1U << 5)) && (v & SR_UDR)) || ((ier_ & (1U << 6)) && (v & SR_OVR)) ||
              ((ier_ & (1U << 7)) && (v & SR_CRCE)) || ((ier_ & (1U << 8)) && (v & SR_TIFRE)) ||
              ((ier_ & (1U << 9)) && (v & SR_MODF));
    if (on != line_) chip().nvic.set_line(irqn_, line_ = on);
    // The transmit DMA request follows TXP while TXDMAEN is set; the GPDMA
    // may write TXDR inside this call.
    bool tx_request = (cfg1_ & CFG1_TXDMAEN) && enabled() && (v & SR_TXP);
    // The GPDMA is told only when the request changes.
    if (tx_request != dma_tx_) {
        dma_tx_ = tx_request;
        chip_dma_request(index_ == 1 ? kGpdmaReqSpi1Tx : kGpdmaReqSpi2Tx, tx_request);
    }
}

void Spi::reset(bool cancel_events) {
    if (cancel_events && ev_) vcpu_event_cancel(ev_);
    ev_ = 0;
    ev_at_ = kNever;
    cr1_ = cr2_ = ier_ = autocr_ = udrdr_ = 0;
    cfg1_ = 0x00070007U;  // DSIZE 8 bits, CRCSIZE 8 bits
    cfg2_ = 0;
    crcpoly_ = 0x107U;
    flags_ = 0;
    tx_.clear();
    rx_.clear();
    shifting_ = false;
    pushed_ = sent_ = 0;
    poll_.forget();
    if (line_) chip().nvic.set_line(irqn_, line_ = false);
    // Releases a raised transmit request so the GPDMA sees it drop.
    if (dma_tx_) chip_dma_request(index_ == 1 ? kGpdmaReqSpi1Tx : kGpdmaReqSpi2Tx, dma_tx_ = false);
}

void Spi::reset_if_held() {
    if (chip().rcc.in_reset(rstr_, bit_)) reset(true);
}

// SPE cleared: the FIFOs are flushed and a frame on the wire is cut off.
void Spi::disable() {
    if (ev_) vcpu_event_cancel(ev_);
    ev_ = 0;
    ev_at_ = kNever;
    // A frame cut off mid-shift is counted as lost, and no device sees it.
    if (shifting_) stats.lost_frames++;
    shifting_ = false;
    tx_.clear();
    rx_.clear();
    cr1_ &= ~(CR1_SPE | CR1_CSTART | CR1_CSUSP);
    flags_ &= ~(SR_EOT | SR_TXTF | SR_SUSP);
    pushed_ = sent_ = 0;
}

void Spi::check_mode_fault() {
    if (!enabled() || !(cfg2_ & CFG2_MASTER) || !(cfg2_ & CFG2_SSM)) return;
    bool ssi = cr1_ & CR1_SSI, active_high = cfg2_ & CFG2_SSIOP;
    // A mode fault needs SSI to equal the SSIOP active level. For example, with SSIOP clear
    // (active low), SSI clear triggers it.
    if (ssi != active_high) return;
    // Another master selected us: the block falls back to slave and stops.
    flags_ |= SR_MODF;
    disable();
    // Losing master makes write_reg refuse CSTART from now on.
    cfg2_ &= ~CFG2_MASTER;
}

void Spi::push_tx(uint32_t value, unsigned size) {
    if (!enabled()) return;
    unsigned fb = frame_bytes();
    // The access size sets the frame count. A 4-byte write with 8-bit frames queues 4 frames,
    // lowest byte first; a write narrower than one frame queues one.
    unsigned n = std::max(1U, size / fb);
    for (unsigned i = 0; i < n; i++) {
        uint32_t frame = (fb >= 4 ? value : value >> (8 * fb * i)) & mask_bits(frame_bits());
        // A frame that does not fit is dropped without counting toward pushed_.
        if (fifo_bytes_used(tx_) + fb > kFifoBytes) {
            stats.lost_frames++;  // written without TXP: the chip drops it
            continue;
        }
        tx_.push_back(frame);
        pushed_++;
        uint32_t tsize = cr2_ & 0xFFFFU;
        // TXTF rises when the TSIZE-th frame is queued.
        if (tsize != 0 && pushed_ == tsize) flags_ |= SR_TXTF;
    }
    kick();
}

uint32_t Spi::pop_rx(unsigned size) {
    unsigned fb = frame_bytes();
    unsigned n = std::max(1U, size / fb);
    uint32_t v = 0;
    for (unsigned i = 0; i < n; i++) {
        if (rx_.empty()) break;
        uint32_t f = rx_.front();
        rx_.pop_front();
        // Missing frames leave their bits 0, so a read from an empty FIFO returns 0.
        v |= fb >= 4 ? f : f << (8 * fb * i);
    }
    return v;
}

void Spi::kick() {
    // Only one frame is on the wire at a time, and all these conditions must hold to start it.
    if (shifting_ || !enabled() || !(cr1_ & CR1_CSTART) || !(cfg2_ & CFG2_MASTER) || tx_.empty()) return;
    unsigned comm = (cfg2_ >> CFG2_COMM_Pos) & 3U;
    // Receive-only mode and half duplex without HDDIR send nothing; queued frames just wait.
    if (comm == ReceiveOnly || (comm == HalfDuplex && !(cr1_ & CR1_HDDIR))) return;
    uint64_t ns = frame_ns(frame_bits());
    if (ns == kNever) return;  // no kernel clock: nothing moves
    // The frame leaves tx_ as it starts, so TXP can rise while it is still shifting.
    shift_value_ = tx_.front();
    shift_bits_ = frame_bits();
    tx_.pop_front();
    shifting_ = true;
    ev_at_ = now_ns() + ns;
    ev_ = vcpu_event_schedule(ev_at_, on_event, this);
}

void Spi::on_event(void* self) {
    auto* s = static_cast<Spi*>(self);
    s->ev_ = 0;
    s->ev_at_ = kNever;
    s->frame_end();
    s->update_irq();
}

void Spi::frame_end() {
    shifting_ = false;
    SpiWire wire;
    wire.bits = static_cast<uint8_t>(shift_bits_);
    wire.cpol = cfg2_ & CFG2_CPOL;
    wire.cpha = cfg2_ & CFG2_CPHA;
    wire.lsb_first = cfg2_ & CFG2_LSBFRST;
    uint32_t hz = kernel_hz();
    uint32_t presc = (cfg1_ & CFG1_BPASS) ? 1 : 2U << ((cfg1_ >> 28) & 7U);
    wire.bit_rate_hz = hz / presc;
    wire.end_ns = now_ns();
    uint32_t on_wire = wire.lsb_first ? reverse_bits(shift_value_, shift_bits_) : shift_value_;
    // Every device sees the frame, and the last device that answers supplies MISO. With no answer
    // the line reads all ones.
    uint32_t miso = mask_bits(shift_bits_);  // nobody drives: the line floats high
    for (SpiBusDevice* d : devices) {
        uint32_t answer = 0;
        if (d->spi_frame(on_wire, wire, &answer)) miso = answer & mask_bits(shift_bits_);
    }
    stats.frames++;
    stats.max_bit_rate_hz = std::max(stats.max_bit_rate_hz, wire.bit_rate_hz);
    unsigned comm = (cfg2_ >> CFG2_COMM_Pos) & 3U;
    // Only full duplex stores received frames. On overrun the frame is lost and OVR is set, but
    // the transfer continues.
    if (comm == FullDuplex) {
        uint32_t value = wire.lsb_first ? reverse_bits(miso, shift_bits_) : miso;
        if (fifo_bytes_used(rx_) + frame_bytes() > kFifoBytes) {
            flags_ |= SR_OVR;
            stats.overruns++;
        } else {
            rx_.push_back(value);
        }
    }
    sent_++;
    uint32_t tsize = cr2_ & 0xFFFFU;
    // With TSIZE set, the transfer ends after that many frames and clears CSTART. TSIZE 0 runs
    // until tx_ is empty or a suspend.
    if (tsize != 0 && sent_ >= tsize) {
        flags_ |= SR_EOT;
        cr1_ &= ~CR1_CSTART;
        return;
    }
    // CSUSP takes effect only at a frame boundary.
    if (cr1_ & CR1_CSUSP) {
        cr1_ &= ~(CR1_CSUSP | CR1_CSTART);
        flags_ |= SR_SUSP;
        return;
    }
    kick();
}

uint32_t Spi::peek32(uint32_t offset) {
    if (!clocked()) return 0;
    switch (offset) {
        case 0x00: return cr1_;
        case 0x04: return cr2_;
        case 0x08: return cfg1_;
        case 0x0C: return cfg2_;
        case 0x10: return ier_;
        case 0x14: return sr();
        case 0x1C: return autocr_;
        case 0x40: return crcpoly_;
        case 0x4C: return udrdr_;
        default: return 0;
    }
}

// Access size matters for the data registers, so read and write are handled here rather than
// through the word-based defaults.
uint32_t Spi::read(uint32_t offset, unsigned size) {
    if (!clocked()) return 0;
    uint32_t word = offset & ~3U;
    if (word == 0x30) {  // RXDR
        poll_.forget();
        uint32_t v = pop_rx(size);
        update_irq();
        return v;
    }
    uint32_t v = peek32(word);
    // A repeated, unchanged SR read runs to the end of the current frame. With nothing shifting,
    // CSTART clear and data queued, it reports the stuck poll.
    if (word == 0x14 && poll_.repeated(word, v) && may_wait()) {
        if (ev_at_ != kNever) {
            // Polled without change: run to the end of the frame on the wire.
            vcpu_wait_for_event(ev_at_);
            v = peek32(word);
            poll_.forget();
        } else if (!(cr1_ & CR1_CSTART) && !tx_.empty()) {
            vcpu_poll_stuck(stuck_name_, poll_.since_ns);
        }
    }
    // Narrow reads return the addressed bytes of the word.
    if (size >= 4) return v;
    uint32_t shift = (offset & 3U) * 8;
    return (v >> shift) & ((1U << (size * 8)) - 1U);
}

void Spi::write(uint32_t offset, unsigned size, uint32_t value) {
    if (!clocked()) return;
    poll_.forget();
    uint32_t word = offset & ~3U;
    if (word == 0x20) {  // TXDR: the access size is the amount of data
        push_tx(value, size);
        update_irq();
        return;
    }
    if (size < 4) {
        uint32_t shift = (offset & 3U) * 8;
        uint32_t mask = ((1U << (size * 8)) - 1U) << shift;
        // Narrow writes to other registers merge into the current word first.
        value = (peek32(word) & ~mask) | ((value << shift) & mask);
    }
    write_reg(word, value);
    update_irq();
}

void Spi::write_reg(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x00: {
            bool was_on = enabled();
            uint32_t v = value & 0x0001FF01U;
            // Clearing SPE stores the new value, then disable() clears SPE, CSTART and CSUSP and
            // flushes both FIFOs.
            if (was_on && !(v & CR1_SPE)) {
                cr1_ = v;
                disable();
                break;
            }
            if (flags_ & SR_MODF) v &= ~CR1_SPE;                 // SPE stays clear until MODF is cleared
            if (!(v & CR1_SPE)) v &= ~(CR1_CSTART | CR1_CSUSP);  // no transfer without SPE
            if (!(cfg2_ & CFG2_MASTER)) v &= ~CR1_CSTART;        // a slave does not start transfers
            bool starting = (v & CR1_CSTART) && !(cr1_ & CR1_CSTART);
            // Software can set CSTART but cannot clear it here; only EOT, a suspend or disable()
            // clear it.
            cr1_ = (cr1_ & CR1_CSTART) | v;
            // A new start resets the sent count behind CTSIZE and EOT, but not pushed_.
            if (starting) sent_ = 0;
            check_mode_fault();
            kick();
            break;
        }
        case 0x04:
            // TSIZE changes only while no transfer is started, and the change resets both frame
            // counters.
            if (!(cr1_ & CR1_CSTART)) {
                cr2_ = value & 0xFFFFU;
                pushed_ = sent_ = 0;
            }
            break;
        case 0x08:
            // Configuration writes are ignored while SPE is set.
            if (!enabled()) cfg1_ = value & 0xF0DFC3FFU;
            break;
        case 0x0C:
            if (!enabled()) cfg2_ = value & 0xF7FEE0FFU;
            break;
        case 0x10: ier_ = value & 0x3FFU; break;
        // Write-one-to-clear on the sticky flags.
        case 0x18: flags_ &= ~(value & kSticky & ~SR_TXC); break;
        case 0x1C: autocr_ = value; break;
        case 0x40:
            if (!enabled()) crcpoly_ = value;
            break;
        case 0x4C:
            if (!enabled()) udrdr_ = value;
            break;
        default: break;
    }
}

// ---- host API ------------------------------------------------------------------

namespace {
Spi* spi_of(int spi) {
    if (spi == 1) return &chip().spi1;
    if (spi == 2) return &chip().spi2;
    return nullptr;
}
}  // namespace

void chip_spi_attach(int spi, SpiBusDevice* device) {
    Spi* s = spi_of(spi);
    if (!s || !device) return;
    // A device already attached is not added again, and attach order decides whose answer wins.
    if (std::find(s->devices.begin(), s->devices.end(), device) == s->devices.end()) s->devices.push_back(device);
}
void chip_spi_detach(int spi, SpiBusDevice* device) {
    Spi* s = spi_of(spi);
    if (!s) return;
    s->devices.erase(std::remove(s->devices.begin(), s->devices.end(), device), s->devices.end());
}
ChipSpiStats chip_spi_stats(int spi) {
    Spi* s = spi_of(spi);
    // An index other than 1 or 2 gives zeroed statistics.
    return s ? s->stats : ChipSpiStats{};
}

}  // namespace vantrel_chip
