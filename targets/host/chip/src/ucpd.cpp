/*
 * Models the UCPD1 sink port. Register writes drive Type-C detection, reception of frames the
 * partner puts on the wire, and transmission of frames built from TXDR writes. Steps that take
 * time run through five Event members, each binding one member function to a scheduled vcpu event;
 * after the handler runs, update_irq recomputes the NVIC line and the GPDMA request lines. The
 * wire is shared by both directions: wire_free_ns_, tx_active_ and hrst_active_ make it busy, so
 * transmit refuses a partner frame and tx_start discards a local message while it is held. Every
 * frame that leaves the port is appended to frames_sent and handed to partner->frame_received.
 */
#include "ucpd.h"

#include <algorithm>

#include "chip_state.h"
#include "dma_request.h"

namespace vantrel_chip {

namespace {
constexpr int kIrq = 106;  // UCPD1
constexpr uint32_t kEnr = 0xA0, kRstr = 0x78, kEnBit = 23;  // APB1ENR2 / APB1RSTR2 UCPD1
constexpr uint32_t kPwrUcpdr = 0x2C;

constexpr uint32_t CFGR1_UCPDEN = 1U << 31, CFGR1_RXDMAEN = 1U << 30, CFGR1_TXDMAEN = 1U << 29;
constexpr uint32_t CR_TXMODE = 3U << 0, CR_TXSEND = 1U << 2, CR_TXHRST = 1U << 3, CR_PHYRXEN = 1U << 5,
                   CR_PHYCCSEL = 1U << 6, CR_ANAMODE = 1U << 9, CR_CC1TCDIS = 1U << 20, CR_CC2TCDIS = 1U << 21;
constexpr uint32_t SR_TXIS = 1U << 0, SR_TXMSGDISC = 1U << 1, SR_TXMSGSENT = 1U << 2, SR_TXMSGABT = 1U << 3,
                   SR_HRSTSENT = 1U << 5, SR_TXUND = 1U << 6, SR_RXNE = 1U << 8, SR_RXORDDET = 1U << 9,
                   SR_RXHRSTDET = 1U << 10, SR_RXOVR = 1U << 11, SR_RXMSGEND = 1U << 12, SR_RXERR = 1U << 13,
                   SR_TYPECEVT1 = 1U << 14, SR_TYPECEVT2 = 1U << 15;
// An ICR write clears only bits inside this mask, and only in flags_. TXIS and RXNE are computed
// from txis_ and rxne_, so an ICR write never changes them.
constexpr uint32_t kClearable = 0x0010DE7EU;  // the ICR bits

// Ordered sets as K-code sequences (Sync-1 0x18, Sync-2 0x11, Sync-3 0x06),
// first K-code in the low bits.
constexpr uint32_t kOrdSop = 0x18 | 0x18 << 5 | 0x18 << 10 | 0x11 << 15;
// tx_start compares the 20-bit TX_ORDSETR value with these three constants; any other value still
// sends a frame, but marks it crc_ok = false.
constexpr uint32_t kOrdSopPrime = 0x18 | 0x18 << 5 | 0x06 << 10 | 0x06 << 15;
constexpr uint32_t kOrdSopDoublePrime = 0x18 | 0x06 << 5 | 0x18 << 10 | 0x06 << 15;

// Time from a frame's start until its ordered set is complete: 64 preamble bits plus four 5-bit
// K-codes. Each byte then takes two 5-bit symbols, so byte n (counting from 0) arrives at start +
// kOrdsetNs + (n + 1) * kByteNs.
constexpr uint64_t kOrdsetNs = (64 + 20) * kPdBitNs;  // preamble and ordered set
constexpr uint64_t kByteNs = 10 * kPdBitNs;

// Bit position, counted from CFGR1 bit 20, of the receive enable for this ordered-set type;
// hears() tests it.
int rx_enable_bit(PdSop sop) {
    switch (sop) {
        case PdSop::Sop: return 0;
        case PdSop::SopPrime: return 1;
        case PdSop::SopDoublePrime: return 2;
        case PdSop::HardReset: return 3;
        case PdSop::CableReset: return 4;
    }
    return 0;
}

// Value reported in RX_ORDSETR. SOP and Hard Reset both report 0.
uint32_t rx_ordset_code(PdSop sop) {
    switch (sop) {
        case PdSop::SopPrime: return 1;
        case PdSop::SopDoublePrime: return 2;
        case PdSop::CableReset: return 5;
        default: return 0;
    }
}
}  // namespace

// Any pending occurrence is cancelled first, so an Event never has more than one outstanding vcpu
// event.
void Ucpd::Event::at(uint64_t when_ns) {
    stop();
    id = vcpu_event_schedule(when_ns, fire, this);
}

// An id of 0 means nothing is pending.
void Ucpd::Event::stop() {
    if (id) vcpu_event_cancel(id);
    id = 0;
}

// The id is cleared before the handler runs, so a handler that reschedules its own Event (rx_byte
// does) keeps the new id. update_irq then passes any flag the handler raised on to the NVIC and
// DMA lines.
void Ucpd::Event::fire(void* ctx) {
    auto* e = static_cast<Event*>(ctx);
    e->id = 0;
    (e->self->*(e->fn))();
    e->self->update_irq();
}

// Registers respond only while the RCC enable bit is set and the reset bit is clear. peek32 and
// write32 return early otherwise.
bool Ucpd::clocked() const {
    const Rcc& r = chip().rcc;
    return r.clock_on(kEnr, kEnBit) && !r.in_reset(kRstr, kEnBit);
}

bool Ucpd::enabled() const { return clocked() && (cfgr1_ & CFGR1_UCPDEN); }

uint8_t Ucpd::vstate(int line) const {
    if (!enabled() || !(cr_ & CR_ANAMODE) || !(((cr_ >> 10) & 3U) & (1U << (line - 1))) || !partner) return 0;
    return partner->cc_state(line) & 3U;
}

// Latched event bits come from flags_, TXIS and RXNE come from live state, VSTATE_CC1 goes to bits
// 16-17 and VSTATE_CC2 to bits 18-19.
uint32_t Ucpd::sr() const {
    uint32_t v = flags_;
    if (txis_) v |= SR_TXIS;
    if (rxne_) v |= SR_RXNE;
    v |= uint32_t{vstate(1)} << 16 | uint32_t{vstate(2)} << 18;
    return v;
}

void Ucpd::update_irq() {
    bool line = clocked() && (sr() & imr_) != 0;
    // The NVIC is told only on a transition of the line.
    if (line != irq_line_) chip().nvic.set_line(kIrq, irq_line_ = line);
    update_dma();
}

// The DMA request lines follow TXIS and RXNE while their enables are set;
// the channel's access to TXDR or RXDR drops them again from inside that
// access, so each line is recorded before it is driven.
void Ucpd::update_dma() {
    const bool on = clocked();
    const bool tx = on && (cfgr1_ & CFGR1_TXDMAEN) && txis_;
    const bool rx = on && (cfgr1_ & CFGR1_RXDMAEN) && rxne_;
    if (tx != tx_request_) {
        tx_request_ = tx;
        chip().gpdma1.request(kGpdmaReqUcpd1Tx, tx);
    }
    if (rx != rx_request_) {
        rx_request_ = rx;
        chip().gpdma1.request(kGpdmaReqUcpd1Rx, rx);
    }
}

// Returns every register and the wire model to reset state. reset_if_held stops the events before
// calling this. The NVIC and GPDMA lines are lowered only if they were raised. rd_ is recomputed
// without notifying the partner.
void Ucpd::reset() {
    for (Event* e : {&ev_rx_ordset_, &ev_rx_byte_, &ev_rx_end_, &ev_tx_end_, &ev_hrst_end_}) e->id = 0;
    cfgr1_ = cfgr2_ = cfgr3_ = cr_ = imr_ = flags_ = 0;
    tx_ordset_ = tx_paysz_ = rx_ordset_ = rx_paysz_ = 0;
    rxdr_ = 0;
    rxne_ = txis_ = false;
    last_state_[0] = last_state_[1] = 0;
    wire_free_ns_ = 0;
    rx_active_ = rx_heard_ = tx_active_ = hrst_active_ = false;
    tx_commands_lost = 0;
    frames_sent.clear();
    if (irq_line_) chip().nvic.set_line(kIrq, irq_line_ = false);
    if (tx_request_ && chip_or_null()) chip().gpdma1.request(kGpdmaReqUcpd1Tx, false);
    if (rx_request_ && chip_or_null()) chip().gpdma1.request(kGpdmaReqUcpd1Rx, false);
    tx_request_ = rx_request_ = false;
    rd_ = rd_present();
}

void Ucpd::reset_if_held() {
    // Acts only while the RCC reset bit is held. check_rd afterwards tells the partner whether Rd
    // changed, because the dead-battery pull-downs can keep Rd present through the reset.
    if (!chip().rcc.in_reset(kRstr, kEnBit)) return;
    for (Event* e : {&ev_rx_ordset_, &ev_rx_byte_, &ev_rx_end_, &ev_tx_end_, &ev_hrst_end_}) e->stop();
    reset();
    check_rd();
}

bool Ucpd::rd_present() const {
    bool dead_battery = !(chip().pwr.raw(kPwrUcpdr) & 1U);
    // Rd is present while PWR_UCPDR bit 0 is clear, or while the block is enabled in sink mode
    // with detection on either CC line.
    return dead_battery || (enabled() && (cr_ & CR_ANAMODE) && ((cr_ >> 10) & 3U));
}

void Ucpd::check_rd() {
    bool rd = rd_present();
    if (rd == rd_) return;
    rd_ = rd;
    if (partner) partner->rd_changed(rd);
}

void Ucpd::pwr_changed() {
    check_rd();
    update_irq();
}

// A line counts only if detection is enabled on it and CCxTCDIS is clear. A state that differs
// from last_state_ raises TYPECEVTx. Disabling the block zeroes last_state_, so a partner already
// attached is reported again after re-enabling.
void Ucpd::check_cc() {
    for (int i = 0; i < 2; i++) {
        bool detecting = enabled() && (((cr_ >> 10) & 3U) & (1U << i)) && !(cr_ & (i ? CR_CC2TCDIS : CR_CC1TCDIS));
        if (!detecting) continue;
        uint8_t v = vstate(i + 1);
        if (v != last_state_[i]) {
            last_state_[i] = v;
            flags_ |= i ? SR_TYPECEVT2 : SR_TYPECEVT1;
        }
    }
}

void Ucpd::cc_changed() {
    check_cc();
    update_irq();
}

bool Ucpd::wire_busy() const { return now_ns() < wire_free_ns_ || tx_active_ || hrst_active_; }

// ---- receiving -------------------------------------------------------------------

bool Ucpd::hears(const PdFrame& frame) const {
    if (!enabled() || !(cr_ & CR_PHYRXEN) || !partner) return false;
    // The line the partner drives is taken as CC1 if it drives any state there, otherwise CC2. A
    // frame is heard only when that line matches PHYCCSEL. Example: the partner drives CC2 while
    // PHYCCSEL is 0, so the frame is not received.
    int line = partner->cc_state(1) ? 1 : partner->cc_state(2) ? 2 : 0;
    int selected = (cr_ & CR_PHYCCSEL) ? 2 : 1;
    if (line != selected) return false;
    return (cfgr1_ >> 20) & (1U << rx_enable_bit(frame.sop));
}

bool Ucpd::transmit(const PdFrame& frame) {
    uint64_t now = now_ns();
    if (frame.sop == PdSop::HardReset) {
        // A Hard Reset takes the wire whatever is on it.
        if (tx_active_) abort_tx();
        ev_rx_ordset_.stop();
        ev_rx_byte_.stop();
        rx_active_ = true;
        rx_frame_ = frame;
        // rx_index_ and rx_start_ns_ are left unchanged, because a Hard Reset carries no bytes.
        // rx_end then raises RXHRSTDET after kPdHardResetNs, provided the frame is heard.
        rx_heard_ = hears(frame);
        wire_free_ns_ = now + kPdHardResetNs;
        ev_rx_end_.at(wire_free_ns_);
        update_irq();
        return true;
    }
    // A frame that is not a Hard Reset is refused while either side holds the wire.
    if (wire_busy()) return false;
    rx_active_ = true;
    rx_frame_ = frame;
    rx_heard_ = hears(frame);
    rx_index_ = 0;
    rx_start_ns_ = now;
    wire_free_ns_ = now + pd_frame_ns(frame.bytes.size());
    // A frame that is not heard still holds the wire until rx_end, so a local TXSEND during it is
    // discarded.
    if (rx_heard_) ev_rx_ordset_.at(now + kOrdsetNs);
    ev_rx_end_.at(wire_free_ns_);
    return true;
}

void Ucpd::rx_ordset() {
    // Clearing PHYRXEN mid-frame also cancels these events in write32. This check covers an event
    // that was already due.
    if (!rx_heard_ || !(cr_ & CR_PHYRXEN)) return;
    rx_ordset_ = rx_ordset_code(rx_frame_.sop);
    flags_ |= SR_RXORDDET;
    if (!rx_frame_.bytes.empty()) ev_rx_byte_.at(rx_start_ns_ + kOrdsetNs + kByteNs);
}

void Ucpd::rx_byte() {
    if (!rx_heard_ || !(cr_ & CR_PHYRXEN) || rx_index_ >= rx_frame_.bytes.size()) return;
    // The earlier byte is kept in RXDR and the new one is dropped.
    if (rxne_) {
        flags_ |= SR_RXOVR;  // the byte before was not read in time: this one is lost
    } else {
        rxdr_ = rx_frame_.bytes[rx_index_];
        rxne_ = true;
    }
    rx_index_++;
    // Example: with three bytes, bytes 0, 1 and 2 arrive at rx_start_ns_ + kOrdsetNs + 1, 2 and 3
    // times kByteNs.
    if (rx_index_ < rx_frame_.bytes.size()) ev_rx_byte_.at(rx_start_ns_ + kOrdsetNs + (rx_index_ + 1) * kByteNs);
}

void Ucpd::rx_end() {
    // The wire stops counting as receiving even for frames that were not heard. Only heard frames
    // raise flags.
    rx_active_ = false;
    if (!rx_heard_ || !(cr_ & CR_PHYRXEN)) return;
    rx_heard_ = false;
    if (rx_frame_.sop == PdSop::HardReset) {
        flags_ |= SR_RXHRSTDET;
        return;
    }
    rx_paysz_ = static_cast<uint32_t>(rx_frame_.bytes.size());
    flags_ |= SR_RXMSGEND;
    if (!rx_frame_.crc_ok) flags_ |= SR_RXERR;
}

// ---- transmitting ---------------------------------------------------------------

void Ucpd::tx_start() {
    if (!enabled()) return;
    // Order matters. A TXSEND during our own message or Hard Reset is only counted. The partner is
    // told of the attempt before the busy check, so it is told even when the message is then
    // discarded.
    if (tx_active_ || hrst_active_) {
        tx_commands_lost++;
        return;
    }
    if (partner) partner->port_tx_starting();
    if (wire_busy()) {
        flags_ |= SR_TXMSGDISC;
        return;
    }
    PdFrame f;
    switch (tx_ordset_ & 0xFFFFFU) {
        case kOrdSop: f.sop = PdSop::Sop; break;
        case kOrdSopPrime: f.sop = PdSop::SopPrime; break;
        case kOrdSopDoublePrime: f.sop = PdSop::SopDoublePrime; break;
        default: f.crc_ok = false; break;  // no ordered set a receiver knows
    }
    tx_frame_ = f;
    tx_wanted_ = tx_paysz_ & 0x3FFU;
    tx_active_ = true;
    // TXIS asks for the first byte at once. A zero-length payload never raises TXIS and ends with
    // TXMSGSENT after pd_frame_ns(0).
    txis_ = tx_wanted_ > 0;
    wire_free_ns_ = now_ns() + pd_frame_ns(tx_wanted_);
    ev_tx_end_.at(wire_free_ns_);
}

void Ucpd::tx_end() {
    tx_active_ = false;
    txis_ = false;
    // Bytes that were not supplied in time damage the frame: the partner receives the short frame
    // with crc_ok cleared.
    if (tx_frame_.bytes.size() < tx_wanted_) {
        flags_ |= SR_TXUND;
        tx_frame_.crc_ok = false;
    } else {
        flags_ |= SR_TXMSGSENT;
    }
    frames_sent.push_back(tx_frame_);
    if (partner) partner->frame_received(tx_frame_);
}

void Ucpd::abort_tx() {
    ev_tx_end_.stop();
    tx_active_ = false;
    txis_ = false;
    // The wire is freed at once, so a frame from the partner can start immediately after the
    // abort.
    wire_free_ns_ = now_ns();
    flags_ |= SR_TXMSGABT;
}

void Ucpd::hrst_start() {
    // A second TXHRST while one is running is ignored. Any reception in progress stops being
    // heard.
    if (!enabled() || hrst_active_) return;
    if (tx_active_) abort_tx();
    ev_rx_ordset_.stop();
    ev_rx_byte_.stop();
    rx_heard_ = false;
    hrst_active_ = true;
    wire_free_ns_ = now_ns() + kPdHardResetNs;
    ev_hrst_end_.at(wire_free_ns_);
}

void Ucpd::hrst_end() {
    hrst_active_ = false;
    flags_ |= SR_HRSTSENT;
    PdFrame f;
    f.sop = PdSop::HardReset;
    frames_sent.push_back(f);
    if (partner) partner->frame_received(f);
}

// ---- registers -------------------------------------------------------------------

uint32_t Ucpd::peek32(uint32_t offset) {
    if (!clocked()) return 0;
    switch (offset) {
        case 0x00: return cfgr1_;
        case 0x04: return cfgr2_;
        case 0x08: return cfgr3_;
        case 0x0C: return cr_;
        case 0x10: return imr_;
        case 0x14: return sr();
        case 0x1C: return tx_ordset_;
        case 0x20: return tx_paysz_;
        case 0x28: return rx_ordset_;
        case 0x2C: return rx_paysz_;
        case 0x30: return rxdr_;
        default: return 0;
    }
}

uint32_t Ucpd::read32(uint32_t offset) {
    uint32_t v = peek32(offset);
    // A second identical SR read in a polling loop calls vcpu_wait_for_event with a limit 1 ms
    // ahead, then reads SR again.
    if (offset == 0x14 && poll_.repeated(offset, v) && may_wait()) {
        // Polled without change: let time run to the next thing that happens
        // on the board (the partner's timers are not ours to know).
        vcpu_wait_for_event(now_ns() + 1000000);
        v = peek32(offset);
        poll_.forget();
    }
    // Only a real read of RXDR clears RXNE; peek32 leaves it set. update_irq can drop the RX DMA
    // request from inside the DMA channel's own access.
    if (offset == 0x30 && clocked() && rxne_) {
        rxne_ = false;
        update_irq();
    }
    return v;
}

void Ucpd::write32(uint32_t offset, uint32_t value) {
    if (!clocked()) return;
    poll_.forget();
    switch (offset) {
        case 0x00: {
            bool was_on = cfgr1_ & CFGR1_UCPDEN;
            cfgr1_ = value;
            // Only the on-to-off edge clears state. ev_rx_end_ keeps running, so the wire stays
            // busy until the frame in progress has ended.
            if (was_on && !(value & CFGR1_UCPDEN)) {
                // Disabling the block stops its state machines and clears its events.
                for (Event* e : {&ev_rx_ordset_, &ev_rx_byte_, &ev_tx_end_, &ev_hrst_end_}) e->stop();
                tx_active_ = hrst_active_ = txis_ = rxne_ = false;
                rx_heard_ = false;
                flags_ = 0;
                last_state_[0] = last_state_[1] = 0;
            }
            check_cc();
            check_rd();
            break;
        }
        case 0x04: cfgr2_ = value & 0xFU; break;
        case 0x08: cfgr3_ = value; break;
        case 0x0C: {
            // TXSEND and TXHRST are commands and are never stored. If both are written together,
            // TXHRST wins. TXSEND acts only when TXMODE is 0.
            cr_ = value & ~(CR_TXSEND | CR_TXHRST);
            if (!(cr_ & CR_PHYRXEN)) {
                ev_rx_ordset_.stop();
                ev_rx_byte_.stop();
                rx_heard_ = false;
            }
            check_cc();
            check_rd();
            if (value & CR_TXHRST)
                hrst_start();
            else if ((value & CR_TXSEND) && (value & CR_TXMODE) == 0)
                tx_start();
            break;
        }
        case 0x10: imr_ = value & 0x0010DF7FU; break;
        case 0x18:
            flags_ &= ~(value & kClearable);
            // Clearing RXMSGEND also clears RXERR, so the error is cleared together with the
            // message it belongs to.
            if (value & SR_RXMSGEND) flags_ &= ~SR_RXERR;
            break;
        case 0x1C: tx_ordset_ = value & 0xFFFFFU; break;
        case 0x20: tx_paysz_ = value & 0x3FFU; break;
        case 0x24:
            // Writes beyond the announced payload size, or with no message in progress, are
            // ignored. TXIS falls after the last byte is written.
            if (tx_active_ && tx_frame_.bytes.size() < tx_wanted_) {
                tx_frame_.bytes.push_back(static_cast<uint8_t>(value));
                txis_ = tx_frame_.bytes.size() < tx_wanted_;
            }
            break;
        default: break;
    }
    update_irq();
}

// ---- host API ------------------------------------------------------------------

UsbCPort* chip_ucpd_port() { return &chip().ucpd1; }

// cc_changed right after attaching raises TYPECEVTx if detection is already on and the partner
// shows a state.
void chip_ucpd_attach(UsbCPartner* partner) {
    Ucpd& u = chip().ucpd1;
    u.partner = partner;
    u.cc_changed();
}

}  // namespace vantrel_chip
