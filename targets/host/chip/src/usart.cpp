// USART/UART ports.
//
// Transmit: TDR feeds a FIFO (8 deep in FIFO mode, 1 otherwise) in front of a
// shift register; a frame lasts its bit count at the line rate derived from the
// kernel clock, PRESC, BRR and OVER8, and ends with an event that hands it to
// the peer and starts the next one.
//
// Receive: the peer's frames form a waveform on the receive line (each frame
// keeps the rate it was sent at). The receiver works like the hardware: it
// waits for a falling edge, samples each bit three times around its centre at
// its own rate (once with ONEBIT) and takes the majority, so a frame sent at
// another rate arrives garbled, with framing and noise errors where a real UART
// would see them. Auto-baud detection measures the frame's edges instead and
// programs BRR.
#include <math.h>

#include <algorithm>

#include "chip_state.h"

namespace vantrel_chip {
namespace {
// PRESC values 12 to 15 divide by 256, like 11.
constexpr uint32_t kPrescDiv[16] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256, 256, 256, 256, 256};
// Indexed by a 3-bit threshold field. Settings 5 to 7 all mean a full 8-entry FIFO.
constexpr uint32_t kFifoThreshold[8] = {1, 2, 4, 6, 7, 8, 8, 8};  // eighths of the FIFO: 1/8 .. 7/8, full

// Frame length in half bits: start bit plus word (word_bits includes any parity bit), doubled,
// plus the stop halves. Example: 8 bits with 1 stop bit gives 2 * 9 + 2 = 20 halves, which is 10
// bits.
uint32_t frame_halves(const SerialFormat& f) { return 2U * (1U + f.word_bits) + f.stop_halves; }

// With parity enabled, the top bit of the word becomes the parity of the lower bits. Even parity
// makes the total count of ones even; odd parity makes it odd. Example: 9-bit word, data 0x41 (two
// ones): even parity gives 0x041, odd gives 0x141. The receiver reuses this: if recomputing parity
// changes the word, there is a parity error.
uint16_t add_parity(uint16_t data, const SerialFormat& f) {
    uint16_t mask = static_cast<uint16_t>((1U << f.word_bits) - 1U);
    data &= mask;
    if (!f.parity) return data;
    uint16_t payload = data & static_cast<uint16_t>(mask >> 1);
    bool odd = (__builtin_popcount(payload) & 1) != 0;
    bool pbit = f.parity_odd ? !odd : odd;
    return static_cast<uint16_t>(payload | (pbit ? 1U << (f.word_bits - 1) : 0U));
}

// bits holds the start bit (0) at bit 0, the word in bits 1..word_bits, then stop bits as ones.
// nbits rounds the stop halves up, so 1.5 stop bits becomes 2 stored bits, while end_ns uses the
// exact half count. Example: 8N1 with bit_ns 8680 gives nbits 10 and end_ns = start + 86800.
WireSegment make_segment(double start, double bit_ns, uint16_t word, const SerialFormat& f) {
    WireSegment s{};
    s.start_ns = start;
    s.bit_ns = bit_ns;
    s.nbits = 1 + f.word_bits + (f.stop_halves + 1) / 2;
    s.bits = static_cast<uint32_t>(word) << 1;  // start bit 0
    for (int k = 1 + f.word_bits; k < s.nbits; k++) s.bits |= 1U << k;
    s.end_ns = start + bit_ns * frame_halves(f) / 2.0;
    return s;
}

// Level of a list of segments at time t (idle high outside them).
template <typename Seq>
int wire_level(const Seq& wire, double t) {
    // The wire must be sorted by start_ns. upper_bound finds the last segment that starts at or
    // before t. Between the last stored bit and end_ns, the last bit (a stop bit) is read.
    auto it = std::upper_bound(wire.begin(), wire.end(), t, [](double v, const WireSegment& s) { return v < s.start_ns; });
    if (it == wire.begin()) return 1;
    const WireSegment& s = *(it - 1);
    if (t >= s.end_ns) return 1;
    int k = static_cast<int>((t - s.start_ns) / s.bit_ns);
    if (k >= s.nbits) k = s.nbits - 1;
    return (s.bits >> k) & 1U;
}

template <typename Seq>
bool wire_edge(const Seq& wire, double from, bool falling, double* edge) {
    // Returns the first transition at a bit boundary at or after from. Bit 0 is compared with idle
    // high, so every frame start is a falling edge, even for frames sent back to back.
    for (const WireSegment& s : wire) {
        if (s.end_ns <= from) continue;
        for (int k = 0; k < s.nbits; k++) {
            double b = s.start_ns + k * s.bit_ns;
            if (b < from) continue;
            int before = k == 0 ? 1 : static_cast<int>((s.bits >> (k - 1)) & 1U);
            int after = static_cast<int>((s.bits >> k) & 1U);
            if (falling ? (before == 1 && after == 0) : (before == 0 && after == 1)) {
                *edge = b;
                return true;
            }
        }
        // A frame ends high (stop bit) into idle: no edge at its end.
    }
    return false;
}

struct Sampling {
    double offsets[3];
    int count;
};
// Sample positions as fractions of a bit. 8x oversampling uses samples 3, 4 and 5 of 8; 16x uses
// 7, 8 and 9 of 16; ONEBIT takes only the centre sample.
Sampling sampling(bool over8, bool onebit) {
    if (onebit) return {{over8 ? 4.0 / 8 : 8.0 / 16, 0, 0}, 1};
    if (over8) return {{3.0 / 8, 4.0 / 8, 5.0 / 8}, 3};
    return {{7.0 / 16, 8.0 / 16, 9.0 / 16}, 3};
}

// Samples one frame starting at `edge`. Returns false for a false start.
template <typename Seq>
bool sample_frame(const Seq& wire, double edge, double bit_ns, const SerialFormat& f, const Sampling& sm,
                  SerialDecode* out) {
    // The bit's value is the majority of its samples. The bit is noisy when the samples disagree.
    auto bit = [&](int j, bool* noisy) {
        int ones = 0;
        for (int i = 0; i < sm.count; i++) ones += wire_level(wire, edge + (j + sm.offsets[i]) * bit_ns);
        *noisy = ones != 0 && ones != sm.count;
        return ones * 2 > sm.count ? 1 : 0;
    };
    bool noisy = false, noise = false;
    // A start bit that reads high at its centre is a glitch: nothing is stored, and the caller
    // resumes searching.
    if (bit(0, &noisy) != 0) return false;
    noise |= noisy;
    uint16_t word = 0;
    for (int j = 0; j < f.word_bits; j++) {
        word |= static_cast<uint16_t>(bit(1 + j, &noisy) << j);
        noise |= noisy;
    }
    int stop = bit(1 + f.word_bits, &noisy);
    noise |= noisy;
    out->data = word;
    out->framing_error = stop == 0;
    out->noise_error = noise;
    // The parity bit stays in data, as on the hardware. A parity mismatch is found by recomputing
    // parity on the received word.
    out->parity_error = f.parity && add_parity(word, f) != word;
    return true;
}

// Bits from the falling edge until the frame counts as complete: just past the third 16x sample of
// the first stop bit. Example: 8-bit word gives 1 + 8 + 9/16 = 9.5625 bits.
double complete_offset(const SerialFormat& f) { return 1 + f.word_bits + 9.0 / 16; }
}  // namespace

Usart::Usart(int port, int irqn, uint32_t enr_offset, uint32_t enr_bit, uint32_t rstr_offset)
    : port_(port), irqn_(irqn), enr_offset_(enr_offset), enr_bit_(enr_bit), rstr_offset_(rstr_offset) {}

bool Usart::clocked() const {
    const Rcc& r = chip().rcc;
    return r.clock_on(enr_offset_, enr_bit_) && !r.in_reset(rstr_offset_, enr_bit_);
}

// With cancel_events false, pending event ids are dropped without being cancelled. After reset, TC
// reads set and the NVIC line is lowered only if it was raised.
void Usart::reset(bool cancel_events) {
    if (cancel_events) {
        if (tx_ev_ != 0) vcpu_event_cancel(tx_ev_);
        if (rx_ev_ != 0) vcpu_event_cancel(rx_ev_);
    }
    tx_ev_ = rx_ev_ = 0;
    cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = rtor_ = presc_ = autocr_ = 0;
    txq_.clear();
    rxq_.clear();
    tx_busy_ = false;
    tc_ = true;
    last_rdr_ = 0;
    pe_ = fe_ = ne_ = ore_ = abrf_ = abre_ = false;
    wire_.clear();
    line_free_ns_ = rx_from_ns_ = 0;
    poll_.forget();
    if (line_level_) {
        line_level_ = false;
        chip().nvic.set_line(irqn_, false);
    }
}

void Usart::reset_if_held() {
    // Every register returns to its reset value, the rate and frame included.
    if (chip().rcc.in_reset(rstr_offset_, enr_bit_)) reset(true);
}

SerialFormat Usart::format() const {
    SerialFormat f;
    bool m0 = (cr1_ >> 12) & 1U, m1 = (cr1_ >> 28) & 1U;
    // M1 takes precedence: M1 set gives 7 bits, otherwise M0 set gives 9 bits, otherwise 8.
    // word_bits includes the parity bit. The STOP field 0 to 3 maps to 1, 0.5, 2 and 1.5 stop
    // bits, stored as counts of half bits.
    f.word_bits = m1 ? 7 : m0 ? 9 : 8;
    f.parity = (cr1_ >> 10) & 1U;
    f.parity_odd = (cr1_ >> 9) & 1U;
    static const uint8_t kStop[4] = {2, 1, 4, 3};
    f.stop_halves = kStop[(cr2_ >> 12) & 3U];
    return f;
}

double Usart::baud() const {
    if (!clocked()) return 0;
    double f = static_cast<double>(chip().rcc.usart_kernel_hz(port_)) / kPrescDiv[presc_ & 15U];
    // With OVER8, BRR[2:0] holds the fraction shifted right by one, so the divider is rebuilt
    // before computing 2 * f / div. Example: f = 16 MHz, BRR 0x0113 gives div 0x116 = 278, about
    // 115108 baud. A divider below 16 returns 0, which means no usable rate.
    if (cr1_ & (1U << 15)) {
        uint32_t div = (brr_ & 0xFFF0U) | ((brr_ & 7U) << 1);
        return div < 16 ? 0 : 2.0 * f / div;
    }
    uint32_t div = brr_ & 0xFFFFU;
    return div < 16 ? 0 : f / div;
}

uint32_t Usart::fifo_depth() const { return (cr1_ & (1U << 29)) ? 8 : 1; }

uint32_t Usart::isr() const {
    uint32_t v = 0;
    if (pe_) v |= 1U << 0;
    if (fe_) v |= 1U << 1;
    if (ne_) v |= 1U << 2;
    if (ore_) v |= 1U << 3;
    if (!rxq_.empty()) v |= 1U << 5;
    if (tc_) v |= 1U << 6;
    // TXE is set while the FIFO has room and TC while nothing is queued or shifting. Bit 16 is set
    // from the detected start edge until the frame's event fires.
    if (txq_.size() < fifo_depth()) v |= 1U << 7;
    if (abre_) v |= 1U << 14;
    if (abrf_) v |= 1U << 15;
    if (rx_ev_ != 0 && static_cast<double>(now_ns()) >= rx_edge_) v |= 1U << 16;
    bool ue = cr1_ & 1U;
    if (ue && (cr1_ & (1U << 3))) v |= 1U << 21;
    if (ue && (cr1_ & (1U << 2))) v |= 1U << 22;
    if (txq_.empty()) v |= 1U << 23;
    if (fifo_depth() == 8) {
        if (rxq_.size() >= 8) v |= 1U << 24;
        if (rxq_.size() >= kFifoThreshold[(cr3_ >> 25) & 7U]) v |= 1U << 26;
        uint32_t tcfg = (cr3_ >> 29) & 7U;
        // TX threshold setting 5 means the FIFO is empty; the other settings use the same table as
        // receive.
        uint32_t tthr = tcfg == 5 ? 0 : kFifoThreshold[tcfg];
        if (txq_.size() <= tthr) v |= 1U << 27;
    }
    return v;
}

void Usart::update_irq() {
    bool level = false;
    // No interrupt is raised while UE is clear. The RXNE enable also covers overrun, and CR3 bit 0
    // covers the framing, noise and overrun errors (ISR bits 1 to 3).
    if (cr1_ & 1U) {
        uint32_t s = isr();
        bool rxne = s & (1U << 5), ore = s & (1U << 3);
        level = ((cr1_ & (1U << 5)) && (rxne || ore)) || ((cr1_ & (1U << 7)) && (s & (1U << 7))) ||
                ((cr1_ & (1U << 6)) && (s & (1U << 6))) || ((cr1_ & (1U << 8)) && (s & 1U)) ||
                ((cr3_ & 1U) && (s & 0xEU)) || ((cr1_ & (1U << 30)) && (s & (1U << 23))) ||
                ((cr1_ & (1U << 31)) && (s & (1U << 24))) || ((cr3_ & (1U << 28)) && (s & (1U << 26))) ||
                ((cr3_ & (1U << 23)) && (s & (1U << 27)));
    }
    if (level != line_level_) {
        line_level_ = level;
        chip().nvic.set_line(irqn_, level);
    }
}

uint32_t Usart::peek32(uint32_t offset) {
    if (!clocked()) return 0;
    switch (offset) {
        case 0x00: return cr1_;
        case 0x04: return cr2_;
        case 0x08: return cr3_;
        case 0x0C: return brr_;
        case 0x10: return gtpr_;
        case 0x14: return rtor_;
        case 0x1C: return isr();
        // Peeking RDR never pops the FIFO. It shows the head of the FIFO, or the last word read
        // when the FIFO is empty.
        case 0x24: return rxq_.empty() ? last_rdr_ : rxq_.front();
        case 0x2C: return presc_;
        case 0x30: return autocr_;
        default: return 0;
    }
}

uint32_t Usart::read32(uint32_t offset) {
    if (!clocked()) return 0;
    if (offset == 0x24) {
        poll_.forget();
        if (!rxq_.empty()) {
            last_rdr_ = rxq_.front();
            rxq_.pop_front();
            update_irq();
        }
        return last_rdr_;
    }
    uint32_t v = peek32(offset);
    // The wait ends at the earlier of the transmit end and the time the pending frame is received.
    // With neither pending, next stays kNever.
    if (offset == 0x1C && poll_.repeated(offset, v) && may_wait()) {
        // Polled twice without change: run to this port's next event, or,
        // with none due, to whatever happens next (a peer may start sending).
        uint64_t t = now_ns(), next = kNever;
        if (tx_ev_ != 0 && tx_end_ns_ > t) next = tx_end_ns_;
        if (rx_ev_ != 0) {
            uint64_t done = static_cast<uint64_t>(ceil(rx_done_));
            if (done > t && done < next) next = done;
        }
        vcpu_wait_for_event(next);
        v = peek32(offset);
        poll_.forget();
    }
    return v;
}

void Usart::write32(uint32_t offset, uint32_t value) {
    if (!clocked()) return;
    poll_.forget();
    switch (offset) {
        case 0x00: {
            uint32_t old = cr1_;
            cr1_ = value;
            // Only the UE on-to-off edge discards state. The wire waveform is kept, so frames that
            // arrive later are still sampled once the receiver is on again.
            if ((old & 1U) && !(value & 1U)) {
                // Disabling discards what is in flight and resets the flags.
                if (tx_ev_ != 0) vcpu_event_cancel(tx_ev_), tx_ev_ = 0;
                if (rx_ev_ != 0) vcpu_event_cancel(rx_ev_), rx_ev_ = 0;
                txq_.clear();
                rxq_.clear();
                tx_busy_ = false;
                tc_ = true;
                pe_ = fe_ = ne_ = ore_ = false;
            }
            // The receiver runs when UE and RE (bits 0 and 2) are both set. When it turns on, only
            // edges at or after now are considered.
            bool rx_on = (value & 5U) == 5U, rx_was = (old & 5U) == 5U;
            if (rx_on && !rx_was) rx_from_ns_ = static_cast<double>(now_ns());
            if (rx_on) rx_schedule();
            // Transmission starts when UE and TE (bits 0 and 3) are both set. It also restarts a
            // FIFO that start_tx left waiting because the rate was 0.
            if ((value & 9U) == 9U && !tx_busy_) start_tx(now_ns());
            break;
        }
        case 0x04: cr2_ = value; break;
        case 0x08: cr3_ = value; break;
        case 0x0C:
            brr_ = value & 0xFFFFU;
            // A new BRR can give a usable rate to a FIFO that start_tx left waiting.
            if ((cr1_ & 9U) == 9U && !tx_busy_) start_tx(now_ns());
            break;
        case 0x10: gtpr_ = value & 0xFFFFU; break;
        case 0x14: rtor_ = value; break;
        case 0x18:
            if (value & 1U) abrf_ = abre_ = false;  // ABRRQ: detect again on the next frame
            if (value & (1U << 3)) rxq_.clear();    // RXFRQ
            if (value & (1U << 4)) {                // TXFRQ
                txq_.clear();
                if (!tx_busy_) tc_ = true;
            }
            break;
        case 0x20:
            if (value & 1U) pe_ = false;
            if (value & 2U) fe_ = false;
            if (value & 4U) ne_ = false;
            if (value & 8U) ore_ = false;
            if (value & (1U << 6)) tc_ = false;
            break;
        case 0x28: {
            // Writes are dropped unless UE and TE are set. Only 9 data bits are kept, and parity
            // is inserted at write time using the current format.
            if ((cr1_ & 9U) != 9U) break;
            if (txq_.size() >= fifo_depth()) break;  // a write into a full FIFO is lost
            txq_.push_back(add_parity(static_cast<uint16_t>(value & 0x1FFU), format()));
            tc_ = false;
            if (!tx_busy_) start_tx(now_ns());
            break;
        }
        case 0x2C: presc_ = value & 15U; break;
        case 0x30: autocr_ = value; break;
        default: break;
    }
    update_irq();
}

// Rate and format are latched per frame, so a change applies from the next frame. Example: 8N1 at
// 115200 baud gives 1e9 / 115200 * 20 / 2, about 86806 ns.
void Usart::start_tx(uint64_t start_ns) {
    if (txq_.empty()) {
        tx_busy_ = false;
        tc_ = true;
        return;
    }
    double b = baud();
    if (b <= 0) {
        tx_busy_ = false;  // no usable clock: the FIFO waits
        return;
    }
    tx_word_ = txq_.front();
    txq_.pop_front();
    tx_busy_ = true;
    tx_baud_ = b;
    tx_format_ = format();
    tx_start_ns_ = start_ns;
    double frame_ns = 1e9 / b * frame_halves(tx_format_) / 2.0;
    tx_end_ns_ = tx_start_ns_ + static_cast<uint64_t>(llround(frame_ns));
    tx_ev_ = vcpu_event_schedule(tx_end_ns_, tx_event, this);
}

void Usart::tx_event(void* self) {
    auto* u = static_cast<Usart*>(self);
    u->tx_ev_ = 0;
    // The frame is captured before start_tx overwrites tx_word_ with the next one. The next frame
    // starts exactly at this frame's end, and the interrupt state is updated before the peer is
    // called.
    SerialFrame f{u->tx_word_, u->tx_baud_, u->tx_format_, u->tx_start_ns_, u->tx_end_ns_};
    u->tx_busy_ = false;
    u->start_tx(u->tx_end_ns_);
    u->update_irq();
    if (u->peer != nullptr) u->peer->on_frame(u->port_, f);
}

int Usart::level_at(double t) const { return wire_level(wire_, t); }

bool Usart::next_edge(double from, bool falling, double* edge) const { return wire_edge(wire_, from, falling, edge); }

bool Usart::next_falling_edge(double from, double* edge) const { return next_edge(from, true, edge); }

bool Usart::measure_auto_baud(double e, double* bit_ns) {
    // Mode 0 measures the start bit, from the falling edge to the next rising edge. Modes 1 and 2
    // measure two bits up to the next falling edge; mode 3 measures eight bits up to the fourth.
    // The first rising edge must lie within a quarter bit of e + t. The 1e-3 ns steps skip the
    // edge just found.
    uint32_t mode = (cr2_ >> 21) & 3U;
    double r1;
    if (!next_edge(e, false, &r1)) return false;
    if (mode == 0) {
        *bit_ns = r1 - e;
        return true;
    }
    double f = e;
    int falls = mode == 1 ? 1 : mode == 2 ? 1 : 4;
    for (int i = 0; i < falls; i++)
        if (!next_edge(f + 1e-3, true, &f)) return false;
    double bits = mode == 1 ? 2 : 8;
    double t = (f - e) / bits;
    auto near = [&](double at, double expect) { return fabs(at - expect) <= t / 4; };
    if (!near(r1, e + t)) return false;
    if (mode == 3) {
        // 0x55: alternating bits, every edge one bit time after the last.
        double x = e;
        for (int i = 1; i <= 8; i++) {
            double y;
            if (!next_edge(x + 1e-3, (i % 2) == 0, &y) || !near(y, e + i * t)) return false;
            x = y;
        }
    }
    *bit_ns = t;
    return true;
}

void Usart::rx_schedule() {
    // Only one receive event is pending at a time. rx_complete calls this again for the next
    // frame.
    if (rx_ev_ != 0 || (cr1_ & 5U) != 5U || !clocked()) return;
    double e;
    if (!next_falling_edge(rx_from_ns_, &e)) return;
    SerialFormat f = format();
    rx_abr_ = (cr2_ & (1U << 20)) && !abrf_;
    double bit = 0;
    if (rx_abr_) {
        double measured;
        if (measure_auto_baud(e, &measured)) {
            double fck = static_cast<double>(chip().rcc.usart_kernel_hz(port_)) / kPrescDiv[presc_ & 15U];
            bool over8 = cr1_ & (1U << 15);
            // Divider = bit time * fck, doubled with OVER8. Example: a measured 8680 ns at 16 MHz
            // gives 138.9, rounded to 139.
            double div = llround(measured * fck / 1e9 * (over8 ? 2 : 1));
            if (div >= 16 && div <= 0xFFFF) {
                uint32_t d = static_cast<uint32_t>(div);
                // Inverse of the packing in baud(): the low four bits of the divider are stored
                // shifted right by one.
                abr_brr_ = over8 ? ((d & 0xFFF0U) | ((d & 0xFU) >> 1)) : d;
                abr_error_ = false;
            } else {
                abr_error_ = true;
            }
        } else {
            abr_error_ = true;
        }
    }
    // The frame that was measured is received at the measured rate.
    uint32_t saved = brr_;
    if (rx_abr_ && !abr_error_) brr_ = abr_brr_;
    double b = baud();
    brr_ = saved;
    if (b <= 0) return;
    bit = 1e9 / b;
    rx_edge_ = e;
    rx_bit_ns_ = bit;
    rx_done_ = e + complete_offset(f) * bit;
    uint64_t at = static_cast<uint64_t>(ceil(rx_done_));
    rx_ev_ = vcpu_event_schedule(at, rx_event, this);
}

void Usart::rx_event(void* self) {
    auto* u = static_cast<Usart*>(self);
    u->rx_ev_ = 0;
    u->rx_complete();
}

void Usart::rx_complete() {
    SerialFormat f = format();
    if (rx_abr_) {
        abrf_ = true;
        abre_ = abr_error_;
        if (!abr_error_) brr_ = abr_brr_;
    }
    SerialDecode d{};
    bool over8 = cr1_ & (1U << 15), onebit = cr3_ & (1U << 11);
    if (sample_frame(wire_, rx_edge_, rx_bit_ns_, f, sampling(over8, onebit), &d)) {
        // A word that arrives when the FIFO is full is lost. ORE is set unless CR3 bit 12 is set,
        // and its own error flags are not recorded.
        if (rxq_.size() >= fifo_depth()) {
            if (!(cr3_ & (1U << 12))) ore_ = true;
        } else {
            rxq_.push_back(d.data);
            pe_ |= d.parity_error;
            fe_ |= d.framing_error;
            ne_ |= d.noise_error;
        }
        rx_from_ns_ = rx_done_;
    } else {
        // Resuming half a bit after a false start moves past that falling edge.
        rx_from_ns_ = rx_edge_ + rx_bit_ns_ / 2;  // false start: look again
    }
    // Segments that ended before the next search point can no longer affect sampling. Removing
    // them keeps the lookup short.
    prune_wire(rx_from_ns_);
    rx_schedule();
    update_irq();
}

void Usart::prune_wire(double before) {
    while (!wire_.empty() && wire_.front().end_ns < before) wire_.pop_front();
}

void Usart::peer_send(const uint8_t* data, size_t size, double b, const SerialFormat& fmt) {
    if (b <= 0 || data == nullptr) return;
    double t = static_cast<double>(now_ns());
    // While the receiver is off, waveform that has already passed is dropped. That keeps it from
    // being sampled when the receiver is enabled later.
    if ((cr1_ & 5U) != 5U) prune_wire(t);
    double bit = 1e9 / b;
    for (size_t i = 0; i < size; i++) {
        // Frames queue back to back after any frame still on the line, each at the sender's rate
        // and format.
        double start = std::max(t, line_free_ns_);
        WireSegment s = make_segment(start, bit, add_parity(data[i], fmt), fmt);
        wire_.push_back(s);
        line_free_ns_ = s.end_ns;
    }
    rx_schedule();
}

uint64_t Usart::line_idle_ns() const { return static_cast<uint64_t>(ceil(line_free_ns_)); }

namespace {
bool same_format(const SerialFormat& a, const SerialFormat& b) {
    return a.word_bits == b.word_bits && a.parity == b.parity && a.parity_odd == b.parity_odd &&
           a.stop_halves == b.stop_halves;
}

// Decoding samples the frame's waveform; a transfer repeats the same few
// rates and formats millions of times, so each word's answer is kept.
struct DecodeMemo {
    bool valid = false, ok = false;
    uint16_t data = 0;
    double sent_baud = 0, rx_baud = 0;
    SerialFormat sent_format, rx_format;
    SerialDecode out{};
};
thread_local std::array<DecodeMemo, 512> t_decode_memo;
}  // namespace

// Decodes one frame alone on a wire that starts at time 0, using 16x three-sample majority. A
// false start returns false and leaves out unchanged.
bool serial_decode_frame(const SerialFrame& sent, double rx_baud, const SerialFormat& rx_format, SerialDecode* out) {
    if (sent.baud <= 0 || rx_baud <= 0 || out == nullptr) return false;
    DecodeMemo& m = t_decode_memo[sent.data & 511U];
    if (m.valid && m.data == sent.data && m.sent_baud == sent.baud && m.rx_baud == rx_baud &&
        same_format(m.sent_format, sent.format) && same_format(m.rx_format, rx_format)) {
        if (m.ok) *out = m.out;
        return m.ok;
    }
    std::array<WireSegment, 1> wire = {make_segment(0, 1e9 / sent.baud, sent.data, sent.format)};
    double e;
    SerialDecode d{};
    const bool ok = wire_edge(wire, 0, true, &e) && sample_frame(wire, e, 1e9 / rx_baud, rx_format, sampling(false, false), &d);
    m = DecodeMemo{true, ok, sent.data, sent.baud, rx_baud, sent.format, rx_format, d};
    if (ok) *out = d;
    return ok;
}

// ---- public port API ---------------------------------------------------------
namespace {
Usart* port(int index) {
    Chip& c = chip();
    // An index outside 0 to CHIP_SERIAL_PORTS - 1 yields nullptr, so each API call below does
    // nothing, or returns 0 or nullptr.
    if (index < 0 || index >= CHIP_SERIAL_PORTS) return nullptr;
    return &c.usarts[static_cast<size_t>(index)];
}
}  // namespace

void chip_serial_attach(int index, SerialPeer* peer) {
    if (Usart* u = port(index)) u->peer = peer;
}
SerialPeer* chip_serial_peer(int index) {
    Usart* u = port(index);
    return u != nullptr ? u->peer : nullptr;
}
void chip_serial_send(int index, const uint8_t* data, size_t size, double baud, const SerialFormat& format) {
    if (Usart* u = port(index)) u->peer_send(data, size, baud, format);
}
uint64_t chip_serial_line_idle_ns(int index) {
    Usart* u = port(index);
    return u != nullptr ? u->line_idle_ns() : 0;
}
double chip_serial_baud(int index) {
    Usart* u = port(index);
    return u != nullptr ? u->baud() : 0;
}

}  // namespace vantrel_chip
