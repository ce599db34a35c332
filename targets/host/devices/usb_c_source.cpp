/*
 * Simulates a USB Type-C power source that speaks USB PD. Offer lists written as text are parsed
 * into power data objects, and Rd on the configured CC line switches VBUS to 5 V and starts
 * Source_Capabilities. Each outgoing message occupies a single pending slot: it waits for a
 * GoodCRC carrying its message ID, is retransmitted on timeout, and ends in a hard reset if it
 * still fails. Received frames are checked, acknowledged after a delay, filtered for repeats and
 * processed once the GoodCRC is out; an accepted Request leads through Accept, a VBUS change and
 * PS_RDY to a contract. All delays are Timer objects that schedule vcpu events calling member
 * functions, and the faults_ counters inject misbehaviour.
 */
#include "usb_c_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vantrel_devices {

using vantrel_chip::PdFrame;
using vantrel_chip::PdSop;

// ---- wire format ------------------------------------------------------------------

namespace pd {

uint16_t Header::encode() const {
    // Packs the 16-bit PD message header: type in bits 0..4, data role in bit 5, revision in bits
    // 6..7, power role in bit 8, message ID in bits 9..11, object count in bits 12..14 and
    // extended in bit 15. Each field is masked, so an oversized value loses its high bits.
    return static_cast<uint16_t>((type & 0x1FU) | (data_role_dfp ? 1U << 5 : 0U) | ((revision & 3U) << 6) |
                                 (power_role_source ? 1U << 8 : 0U) | ((msg_id & 7U) << 9) |
                                 ((objects & 7U) << 12) | (extended ? 1U << 15 : 0U));
}

// The exact inverse of encode() for every 16-bit value.
Header Header::decode(uint16_t raw) {
    Header h;
    h.type = raw & 0x1FU;
    h.data_role_dfp = (raw >> 5) & 1U;
    h.revision = (raw >> 6) & 3U;
    h.power_role_source = (raw >> 8) & 1U;
    h.msg_id = (raw >> 9) & 7U;
    h.objects = (raw >> 12) & 7U;
    h.extended = (raw >> 15) & 1U;
    return h;
}

uint32_t Offer::encode() const {
    switch (kind) {
        // A fixed object has the voltage in 50 mV units at bit 10 and the current in 10 mA units
        // at bit 0. For example, 5 V 3 A gives 100 << 10 | 300 = 0x1912C.
        case PdoKind::Fixed: return ((max_mv / 50) & 0x3FFU) << 10 | ((max_ma / 10) & 0x3FFU);
        case PdoKind::Battery:
            return 1U << 30 | ((max_mv / 50) & 0x3FFU) << 20 | ((min_mv / 50) & 0x3FFU) << 10 | ((max_mw / 250) & 0x3FFU);
        case PdoKind::Variable:
            return 2U << 30 | ((max_mv / 50) & 0x3FFU) << 20 | ((min_mv / 50) & 0x3FFU) << 10 | ((max_ma / 10) & 0x3FFU);
        case PdoKind::Pps:
            // A PPS object has type 3 in bits 30..31, the maximum and minimum voltage in 100 mV
            // units (8 bits each, at bits 17 and 8) and the current in 50 mA units (7 bits).
            return 3U << 30 | ((max_mv / 100) & 0xFFU) << 17 | ((min_mv / 100) & 0xFFU) << 8 | ((max_ma / 50) & 0x7FU);
    }
    return 0;
}

namespace {
// Prints thousandths as a decimal number with trailing zeros trimmed: 3250 becomes "3.25" and 5000
// becomes "5".
std::string num(uint32_t milli) {
    std::string s = std::to_string(milli / 1000);
    uint32_t frac = milli % 1000;
    if (frac) {
        char buf[8];
        snprintf(buf, sizeof buf, ".%03u", frac);
        std::string f(buf);
        while (f.back() == '0') f.pop_back();
        s += f;
    }
    return s;
}

// A decimal number with up to three decimals, in thousandths.
bool parse_milli(const std::string& s, size_t* pos, uint32_t* out) {
    // Reads at most three fractional digits, each weighted 100, 10 and 1. For example, "3.25"
    // gives 3000 + 200 + 50 = 3250. The integer part may not exceed 1000. "5." and ".5" are both
    // rejected, and *pos only moves on success.
    size_t i = *pos;
    uint64_t whole = 0;
    size_t digits = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
        whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
        if (whole > 1000) return false;
        i++, digits++;
    }
    uint64_t frac = 0;
    int scale = 100;
    if (i < s.size() && s[i] == '.') {
        i++;
        size_t fd = 0;
        while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
            if (fd == 3) return false;
            frac += static_cast<uint64_t>(s[i] - '0') * static_cast<uint64_t>(scale);
            scale /= 10;
            i++, fd++;
        }
        if (fd == 0) return false;
    }
    if (digits == 0) return false;
    *out = static_cast<uint32_t>(whole * 1000 + frac);
    *pos = i;
    return true;
}

bool expect(const std::string& s, size_t* pos, char c) {
    if (*pos < s.size() && s[*pos] == c) {
        (*pos)++;
        return true;
    }
    return false;
}

// Accepts "5V3A" for fixed objects, and "PPS3.3-21V3A", "VAR5-20V3A" or "BAT5-20V45W" for the
// other kinds. Each limit is the largest value the object's bit field can hold; for example, 1023
// × 50 mV = 51.15 V. Trailing text is an error.
bool parse_one(const std::string& item, Offer* o, std::string* why) {
    size_t pos = 0;
    auto bad = [&](const char* what) {
        *why = "\"" + item + "\": " + what;
        return false;
    };
    auto range = [&](uint32_t* lo, uint32_t* hi) {
        if (!parse_milli(item, &pos, lo) || !expect(item, &pos, '-') || !parse_milli(item, &pos, hi) ||
            !expect(item, &pos, 'V'))
            return false;
        return true;
    };
    // The prefixes are tested before fixed parsing, because a fixed entry starts with a digit.
    if (item.rfind("PPS", 0) == 0 || item.rfind("VAR", 0) == 0 || item.rfind("BAT", 0) == 0) {
        std::string kind = item.substr(0, 3);
        pos = 3;
        uint32_t lo, hi, last;
        if (!range(&lo, &hi)) return bad("expected MIN-MAXV");
        if (lo > hi) return bad("the minimum voltage is above the maximum");
        if (!parse_milli(item, &pos, &last)) return bad("expected a current or a power");
        char unit = kind == "BAT" ? 'W' : 'A';
        if (!expect(item, &pos, unit) || pos != item.size())
            return bad(kind == "BAT" ? "expected the power in W at the end" : "expected the current in A at the end");
        if (kind == "PPS") {
            if (hi > 25500 || lo % 100 || hi % 100) return bad("PPS voltages are multiples of 0.1 V up to 25.5 V");
            if (last > 6350 || last % 50) return bad("PPS currents are multiples of 0.05 A up to 6.35 A");
            *o = pps(lo, hi, last);
        } else {
            if (hi > 51150 || lo % 50 || hi % 50) return bad("voltages are multiples of 0.05 V up to 51.15 V");
            if (kind == "VAR") {
                if (last > 10230 || last % 10) return bad("currents are multiples of 0.01 A up to 10.23 A");
                *o = variable(lo, hi, last);
            } else {
                uint32_t mw = last;
                // A battery entry is parsed like the others, so "45W" arrives as 45000
                // thousandths, which is the power in mW.
                if (mw > 255750 || mw % 250) return bad("powers are multiples of 0.25 W up to 255.75 W");
                *o = battery(lo, hi, mw);
            }
        }
        return true;
    }
    uint32_t mv, ma;
    if (!parse_milli(item, &pos, &mv) || !expect(item, &pos, 'V')) return bad("expected VOLTSV");
    if (!parse_milli(item, &pos, &ma) || !expect(item, &pos, 'A') || pos != item.size())
        return bad("expected the current in A at the end");
    if (mv > 51150 || mv % 50) return bad("voltages are multiples of 0.05 V up to 51.15 V");
    if (ma > 10230 || ma % 10) return bad("currents are multiples of 0.01 A up to 10.23 A");
    *o = fixed(mv, ma);
    return true;
}
}  // namespace

std::string Offer::text() const {
    switch (kind) {
        case PdoKind::Fixed: return num(max_mv) + "V" + num(max_ma) + "A";
        case PdoKind::Pps: return "PPS" + num(min_mv) + "-" + num(max_mv) + "V" + num(max_ma) + "A";
        case PdoKind::Variable: return "VAR" + num(min_mv) + "-" + num(max_mv) + "V" + num(max_ma) + "A";
        case PdoKind::Battery: return "BAT" + num(min_mv) + "-" + num(max_mv) + "V" + num(max_mw) + "W";
    }
    return "";
}

Offer fixed(uint32_t mv, uint32_t ma) { return Offer{PdoKind::Fixed, mv, mv, ma, 0}; }
Offer pps(uint32_t min_mv, uint32_t max_mv, uint32_t ma) { return Offer{PdoKind::Pps, min_mv, max_mv, ma, 0}; }
Offer variable(uint32_t min_mv, uint32_t max_mv, uint32_t ma) { return Offer{PdoKind::Variable, min_mv, max_mv, ma, 0}; }
Offer battery(uint32_t min_mv, uint32_t max_mv, uint32_t mw) { return Offer{PdoKind::Battery, min_mv, max_mv, 0, mw}; }

// Splits the list on commas and parses every entry. An empty list, an empty entry or a trailing
// comma is an error. *out changes only when the whole list is accepted.
bool parse_offers(const std::string& list, std::vector<Offer>* out, std::string* error) {
    std::vector<Offer> offers;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        Offer o;
        std::string why;
        if (item.empty()) {
            *error = "empty entry in the offer list \"" + list + "\"";
            return false;
        }
        if (!parse_one(item, &o, &why)) {
            *error = why;
            return false;
        }
        offers.push_back(o);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Seven is the most that the header's 3-bit object count can carry.
    if (offers.size() > 7) {
        *error = "at most 7 objects can be offered";
        return false;
    }
    // The list cannot be empty here, because an empty entry has already been rejected.
    if (offers.front().kind != PdoKind::Fixed || offers.front().max_mv != 5000) {
        *error = "the first object must be a fixed 5 V one (for example 5V3A)";
        return false;
    }
    *out = offers;
    return true;
}

// Decodes both the fixed and the PPS reading of the same 32 bits, and the caller picks one by the
// kind of the referenced offer. The PPS voltage comes from bits 9..19 in 20 mV units, so a raw
// field of 250 means 5 V.
RequestObject RequestObject::decode(uint32_t raw) {
    RequestObject r;
    r.position = (raw >> 28) & 7U;
    r.mismatch = (raw >> 26) & 1U;
    r.usb_comm = (raw >> 25) & 1U;
    r.no_usb_suspend = (raw >> 24) & 1U;
    r.fixed_operating_ma = ((raw >> 10) & 0x3FFU) * 10;
    r.fixed_max_ma = (raw & 0x3FFU) * 10;
    r.pps_mv = ((raw >> 9) & 0x7FFU) * 20;
    r.pps_ma = (raw & 0x7FU) * 50;
    return r;
}

}  // namespace pd

// ---- timers ----------------------------------------------------------------------

void UsbCSource::Timer::start(uint64_t delay_ns) {
    // Restarting cancels any earlier pending event of this timer, so each timer has at most one
    // event in flight.
    stop();
    id = vcpu_event_schedule(vcpu_time_ns() + delay_ns, fire, this);
}

void UsbCSource::Timer::stop() {
    if (id) vcpu_event_cancel(id);
    id = 0;
}

void UsbCSource::Timer::fire(void* ctx) {
    auto* t = static_cast<Timer*>(ctx);
    // The ID is cleared before the handler runs, so the handler may restart the same timer.
    t->id = 0;
    (t->self->*(t->fn))();
}

// ---- the source ------------------------------------------------------------------

UsbCSource::UsbCSource(UsbCSourceConfig config) : config_(std::move(config)) {}

UsbCSource::~UsbCSource() { detach(); }

uint32_t UsbCSource::type_c_ma() const {
    // The current the advertised Rp allows without PD: state 2 gives 1.5 A, state 3 gives 3 A, and
    // any other state gives 500 mA.
    switch (config_.rp_state) {
        case 2: return 1500;
        case 3: return 3000;
        default: return 500;
    }
}

uint8_t UsbCSource::cc_state(int line) const {
    // Rp shows only on the configured CC line, and only while a port is attached; every other case
    // reads 0.
    return port_ && line == config_.cc_line ? config_.rp_state : 0;
}

void UsbCSource::attach(vantrel_chip::UsbCPort* port) {
    // Events of an earlier run are gone with it.
    for (Timer* t : {&tx_timer_, &retry_timer_, &ack_timer_, &process_timer_, &state_timer_, &pps_timer_, &detach_timer_})
        t->id = 0;
    port_ = port;
    state_ = State::Detached;
    vbus_mv_ = vbus_ma_ = 0;
    reset_protocol();
    // A sink that already presents Rd is handled as if it had just been plugged in.
    if (port_ && port_->rd_present()) rd_changed(true);
}

void UsbCSource::detach() {
    if (!port_) return;
    for (Timer* t : {&tx_timer_, &retry_timer_, &ack_timer_, &process_timer_, &state_timer_, &pps_timer_, &detach_timer_})
        t->stop();
    port_ = nullptr;
    state_ = State::Detached;
    // Going through set_vbus() tells the VBUS listener that power is gone.
    set_vbus(0, 0);
}

void UsbCSource::set_cc_line(int line) {
    config_.cc_line = line;
    // The port is told, so that it rereads cc_state().
    if (port_) port_->cc_changed();
}

void UsbCSource::set_rp_state(uint8_t state) {
    config_.rp_state = state;
    if (port_) port_->cc_changed();
}

void UsbCSource::set_vbus(uint32_t mv, uint32_t ma) {
    // The listener hears only about real changes in voltage or current.
    if (mv == vbus_mv_ && ma == vbus_ma_) return;
    vbus_mv_ = mv;
    vbus_ma_ = ma;
    if (on_vbus_) on_vbus_(mv, ma);
}

// Stops every timer except the detach debounce, so a protocol reset during the debounce still ends
// in detach_check(). last_rx_id_ = -1 means the first message after a reset is never taken as a
// repeat.
void UsbCSource::reset_protocol() {
    tx_timer_.stop();
    retry_timer_.stop();
    ack_timer_.stop();
    process_timer_.stop();
    pps_timer_.stop();
    state_timer_.stop();
    inbox_.clear();
    pending_ = false;
    tx_id_ = 0;
    last_rx_id_ = -1;
    caps_tries_ = 0;
    contract_ = contract_pps_ = false;
    contract_mv_ = 5000;
    contract_ma_ = 0;
}

// Lists the types of the messages received, one per new message, keeping either data or control
// messages and leaving out GoodCRC.
std::vector<uint8_t> UsbCSource::message_types(bool data) const {
    std::vector<uint8_t> out;
    for (const auto& m : messages_)
        if (!m.repeated && (m.header.objects > 0) == data && !(m.header.objects == 0 && m.header.type == pd::kGoodCrc))
            out.push_back(m.header.type);
    return out;
}

// ---- Type-C ----------------------------------------------------------------------

void UsbCSource::rd_changed(bool present) {
    // With no Rp advertised, or no CC line chosen, Rd changes are ignored.
    if (!port_ || config_.rp_state == 0 || config_.cc_line == 0) return;
    if (!present) {
        // A short gap (the sink handing Rd from its dead-battery pull-downs
        // to the port) is no detach: tCCDebounce.
        detach_timer_.start(100000000);
        return;
    }
    detach_timer_.stop();
    // Rd returning during the debounce just cancels the pending detach; the running contract
    // stays.
    if (state_ != State::Detached) return;
    reset_protocol();
    set_vbus(5000, type_c_ma());
    state_ = State::SendCaps;
    // With no offers, or while silent, the source stays at Type-C current and never advertises.
    if (!config_.offers.empty() && !faults_.silent) {
        state_timer_.fn = &UsbCSource::caps_timer;
        state_timer_.start(kSendCapsNs);
    }
}

void UsbCSource::detach_check() {
    // Runs when the debounce ends; if Rd has come back by then, nothing changes.
    if (port_ && port_->rd_present()) return;
    reset_protocol();
    state_ = State::Detached;
    set_vbus(0, 0);
}

// ---- sending -----------------------------------------------------------------------

void UsbCSource::send(uint8_t type, const std::vector<uint32_t>& objects, Kind kind, bool short_header) {
    // Nothing is sent while silent. Every message uses the source and DFP roles and the current
    // tx_id_.
    if (!port_ || faults_.silent) return;
    pd::Header h;
    h.type = type;
    h.data_role_dfp = true;
    h.power_role_source = true;
    h.revision = config_.revision;
    h.msg_id = tx_id_;
    // With short_header, the header claims one object more than the frame carries.
    h.objects = static_cast<uint8_t>(objects.size() + (short_header ? 1 : 0));
    PdFrame f;
    uint16_t raw = h.encode();
    f.bytes = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8)};
    for (uint32_t o : objects)
        for (int i = 0; i < 4; i++) f.bytes.push_back(static_cast<uint8_t>(o >> (8 * i)));
    // There is only one pending slot; a new send replaces whatever was waiting for its GoodCRC.
    pending_ = true;
    pending_frame_ = f;
    pending_id_ = tx_id_;
    pending_kind_ = kind;
    pending_type_ = type;
    pending_control_ = objects.empty();
    pending_tries_ = 0;
    transmit_pending();
}

void UsbCSource::transmit_pending() {
    if (!pending_ || !port_) return;
    PdFrame f = pending_frame_;
    // A garbage fault sends the frame with a bad CRC, but the transmission still counts as a try.
    if (faults_.garbage > 0) {
        faults_.garbage--;
        f.crc_ok = false;
    }
    // A busy line does not use up a try; the frame is offered again after 200 µs.
    if (!port_->transmit(f)) {
        retry_timer_.start(200000);  // the line is busy: try again shortly
        return;
    }
    frames_sent_++;
    pending_tries_++;
    // Waits for the frame's own air time plus kReceiveNs for the GoodCRC before tx_timeout() runs.
    tx_timer_.start(vantrel_chip::pd_frame_ns(f.bytes.size()) + kReceiveNs);
}

void UsbCSource::tx_timeout() {
    if (!pending_) return;
    // pending_tries_ is 1 after the first transmission, so a message goes out at most kRetries + 1
    // times.
    if (pending_tries_ <= kRetries) {
        transmit_pending();
        return;
    }
    pending_ = false;
    tx_failed();
}

void UsbCSource::tx_failed() {
    // An unanswered Source_Capabilities is repeated after kSendCapsNs until kCapsCount attempts
    // have failed. Any other message that fails leads to a hard reset.
    if (pending_kind_ == Kind::Caps) {
        if (++caps_tries_ >= kCapsCount) {
            state_ = State::Disabled;  // a sink that never answers: stop offering
            return;
        }
        state_timer_.fn = &UsbCSource::caps_timer;
        state_timer_.start(kSendCapsNs);
        return;
    }
    start_hard_reset();
}

// Runs on the matching GoodCRC. The message ID only advances here, modulo 8, so retransmissions
// reuse the same ID.
void UsbCSource::tx_done() {
    tx_timer_.stop();
    pending_ = false;
    tx_id_ = (tx_id_ + 1) & 7U;
    switch (pending_kind_) {
        case Kind::Caps:
            state_ = State::WaitRequest;
            state_timer_.fn = &UsbCSource::sender_response_timeout;
            state_timer_.start(kSenderResponseNs);
            break;
        case Kind::Accept:
            state_timer_.fn = &UsbCSource::transition;
            state_timer_.start(kSrcTransitionNs);
            break;
        // The contract is taken over only once the PS_RDY has been acknowledged; a PPS contract
        // then needs a Request within kPpsTimeoutNs.
        case Kind::PsRdy:
            contract_ = true;
            contract_pps_ = next_pps_;
            contract_mv_ = next_mv_;
            contract_ma_ = next_ma_;
            state_ = State::Ready;
            if (contract_pps_)
                pps_timer_.start(kPpsTimeoutNs);
            else
                pps_timer_.stop();
            break;
        case Kind::Other: break;
    }
}

void UsbCSource::send_caps() {
    std::vector<uint32_t> objects;
    for (const auto& o : config_.offers) objects.push_back(o.encode());
    bool short_header = false;
    // Skipped when seven objects are offered, because the extra claimed object would not fit the
    // 3-bit count.
    if (faults_.short_caps > 0 && objects.size() < 7) {
        faults_.short_caps--;
        short_header = true;
    }
    caps_sent_++;
    send(pd::kSourceCapabilities, objects, Kind::Caps, short_header);
}

void UsbCSource::caps_timer() {
    if (state_ != State::SendCaps) return;
    // Offering is delayed while a message waits for its GoodCRC, because starting a new send would
    // replace it.
    if (pending_) {  // something else is on its way: offer after it
        state_timer_.start(kSendCapsNs);
        return;
    }
    send_caps();
}

void UsbCSource::sender_response_timeout() {
    if (state_ == State::WaitRequest) start_hard_reset();
}

void UsbCSource::send_control(uint8_t type) { send(type, {}, Kind::Other); }

void UsbCSource::set_offers(const std::vector<pd::Offer>& offers) {
    config_.offers = offers;
    // New offers are always stored, but they are advertised only while attached and not in a hard
    // reset. An empty list is stored without any message.
    if (state_ == State::Detached || state_ == State::HardReset || offers.empty()) return;
    state_ = State::SendCaps;
    caps_tries_ = 0;
    if (pending_) {
        state_timer_.fn = &UsbCSource::caps_timer;
        state_timer_.start(kSendCapsNs);
    } else {
        send_caps();
    }
}

// The GoodCRC for the last received frame goes out once, without the pending slot or retries, and
// uses the received message ID.
void UsbCSource::send_goodcrc_now() {
    if (!port_) return;
    pd::Header h;
    h.type = pd::kGoodCrc;
    h.data_role_dfp = true;
    h.power_role_source = true;
    h.revision = config_.revision;
    h.msg_id = ack_id_;
    uint16_t raw = h.encode();
    PdFrame f;
    f.bytes = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8)};
    if (port_->transmit(f)) frames_sent_++;
    // Processing waits until the GoodCRC has been on the wire, plus kAnswerDelayNs.
    if (!inbox_.empty()) process_timer_.start(vantrel_chip::pd_frame_ns(2) + kAnswerDelayNs);
}

// ---- receiving -----------------------------------------------------------------------

void UsbCSource::port_tx_starting() {
    // Each collision fault puts one SOP' frame on the wire as the port begins sending.
    if (faults_.collisions <= 0 || !port_) return;
    faults_.collisions--;
    // A frame to the cable's plug (SOP'): the sink does not listen to it,
    // but the wire is taken.
    PdFrame f;
    pd::Header h;
    h.type = pd::kVendorDefined;
    h.objects = 1;
    h.power_role_source = false;  // cable plug bit clear: from the port
    h.revision = config_.revision;
    uint16_t raw = h.encode();
    f.sop = PdSop::SopPrime;
    f.bytes = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8), 0x01, 0x80, 0x00, 0xFF};
    if (port_->transmit(f)) frames_sent_++;
}

void UsbCSource::frame_received(const PdFrame& frame) {
    if (!port_) return;
    // A hard reset from the sink is taken in any attached state and follows the same VBUS off/on
    // path as one this source starts; only the received count differs.
    if (frame.sop == PdSop::HardReset) {
        hard_resets_received_++;
        if (state_ == State::Detached) return;
        reset_protocol();
        state_ = State::HardReset;
        state_timer_.fn = &UsbCSource::vbus_off;
        state_timer_.start(kPsHardResetNs);
        return;
    }
    if (state_ == State::Detached || state_ == State::HardReset) return;
    if (faults_.silent || frame.sop != PdSop::Sop || !frame.crc_ok || frame.bytes.size() < 2) return;
    // A no_goodcrc fault drops the frame entirely: it is not recorded, acknowledged or processed.
    if (faults_.no_goodcrc > 0) {
        faults_.no_goodcrc--;
        return;
    }
    SeenMessage m;
    m.at_ns = vcpu_time_ns();
    m.header = pd::Header::decode(static_cast<uint16_t>(frame.bytes[0] | frame.bytes[1] << 8));
    // For a non-extended message, the length must match its header: two bytes plus four per
    // object.
    if (!m.header.extended && frame.bytes.size() != 2 + 4 * size_t{m.header.objects}) return;  // malformed
    for (size_t i = 2; i + 4 <= frame.bytes.size(); i += 4)
        m.objects.push_back(frame.bytes[i] | frame.bytes[i + 1] << 8 | frame.bytes[i + 2] << 16 |
                            static_cast<uint32_t>(frame.bytes[i + 3]) << 24);
    if (m.header.objects == 0 && m.header.type == pd::kGoodCrc) {
        messages_.push_back(m);
        if (!pending_ || m.header.msg_id != pending_id_) return;
        // An ignore_goodcrc_of of 0 targets every message. Any other value targets only a pending
        // control message of that type.
        bool targeted = faults_.ignore_goodcrc_of == 0 || (pending_control_ && pending_type_ == faults_.ignore_goodcrc_of);
        if (faults_.ignore_goodcrc > 0 && targeted) {
            faults_.ignore_goodcrc--;
            return;
        }
        tx_done();
        return;
    }
    // A message with the same ID as the last one received is a retransmission. It is still
    // acknowledged, but it is not processed again.
    m.repeated = static_cast<int>(m.header.msg_id) == last_rx_id_;
    messages_.push_back(m);
    ack_id_ = m.header.msg_id;
    ack_timer_.start(kGoodCrcDelayNs);
    if (m.repeated) return;
    last_rx_id_ = m.header.msg_id;
    inbox_.push_back(m);
}

void UsbCSource::after_goodcrc() {
    std::vector<SeenMessage> work;
    // The inbox is swapped out first, so messages that arrive while processing wait for the next
    // round.
    work.swap(inbox_);
    for (const auto& m : work) process(m);
}

void UsbCSource::process(const SeenMessage& m) {
    // Extended messages are only recorded. Among data messages, only a one-object Request is acted
    // on.
    if (m.header.extended) return;
    if (m.header.objects > 0) {
        if (m.header.type == pd::kRequest && m.objects.size() == 1) handle_request(m.objects[0]);
        return;
    }
    switch (m.header.type) {
        case pd::kSoftReset:
            tx_id_ = 0;
            send(pd::kAccept, {}, Kind::Other);
            state_ = State::SendCaps;
            caps_tries_ = 0;
            state_timer_.fn = &UsbCSource::caps_timer;
            // After accepting Soft_Reset, the source advertises again after a tenth of the usual
            // delay; caps_timer() holds back while the Accept still waits for its GoodCRC.
            state_timer_.start(kSendCapsNs / 10);
            break;
        case pd::kGetSourceCap:
            state_ = State::SendCaps;
            if (!pending_) send_caps();
            break;
        default: break;  // Not_Supported, Reject, ...: seen and kept in messages()
    }
}

bool UsbCSource::valid_request(const pd::RequestObject& r) const {
    // position is 1-based. For example, position 2 with offers 5V3A and 9V2A checks a fixed
    // operating current of 1..2000 mA.
    if (r.position == 0 || r.position > config_.offers.size()) return false;
    const pd::Offer& o = config_.offers[r.position - 1];
    switch (o.kind) {
        case pd::PdoKind::Fixed:
        case pd::PdoKind::Variable: return r.fixed_operating_ma <= o.max_ma && r.fixed_operating_ma > 0;
        case pd::PdoKind::Pps: return r.pps_mv >= o.min_mv && r.pps_mv <= o.max_mv && r.pps_ma <= o.max_ma && r.pps_ma > 0;
        case pd::PdoKind::Battery: return true;
    }
    return false;
}

void UsbCSource::handle_request(uint32_t raw) {
    SeenRequest seen;
    seen.at_ns = vcpu_time_ns();
    seen.raw = raw;
    seen.object = pd::RequestObject::decode(raw);
    seen.valid = valid_request(seen.object);
    RequestAnswer answer = RequestAnswer::Accept;
    // A positive answer_count forces that many answers, and a negative count forces answers on
    // every Request, because only positive counts are decremented.
    if (faults_.answer_count != 0) {
        answer = faults_.answer;
        if (faults_.answer_count > 0) faults_.answer_count--;
    }
    // An invalid Request is never accepted; a forced Reject, Wait, Silent or HardReset still
    // applies to it.
    if (!seen.valid && answer == RequestAnswer::Accept) answer = RequestAnswer::Reject;
    seen.answer = answer;
    requests_.push_back(seen);
    if (state_ == State::WaitRequest) state_timer_.stop();
    // Any Request restarts the PPS keep-alive timer, even when the Request is invalid or rejected.
    if (contract_pps_) pps_timer_.start(kPpsTimeoutNs);  // any Request keeps a PPS contract alive
    switch (answer) {
        case RequestAnswer::Accept: {
            const pd::Offer& o = config_.offers[seen.object.position - 1];
            next_pps_ = o.kind == pd::PdoKind::Pps;
            // For fixed and variable offers, the new VBUS is the offer's maximum voltage with the
            // requested operating current. These values are only staged until PS_RDY is
            // acknowledged.
            next_mv_ = next_pps_ ? seen.object.pps_mv : o.max_mv;
            next_ma_ = next_pps_ ? seen.object.pps_ma : seen.object.fixed_operating_ma;
            state_ = State::Ready;
            send(pd::kAccept, {}, Kind::Accept);
            break;
        }
        case RequestAnswer::Reject:
            state_ = State::Ready;
            send(pd::kReject, {}, Kind::Other);
            break;
        case RequestAnswer::Wait:
            state_ = State::Ready;
            send(pd::kWait, {}, Kind::Other);
            break;
        case RequestAnswer::Silent: state_ = State::Ready; break;
        case RequestAnswer::HardReset: start_hard_reset(); break;
    }
}

void UsbCSource::transition() {
    // VBUS moves first, and PS_RDY follows after kPsRdyDelayNs.
    set_vbus(next_mv_, next_ma_);
    state_timer_.fn = &UsbCSource::send_ps_rdy_now;
    state_timer_.start(kPsRdyDelayNs);
}

void UsbCSource::send_ps_rdy_now() { send(pd::kPsRdy, {}, Kind::PsRdy); }

void UsbCSource::pps_timeout() {
    // Fires when a PPS contract has gone kPpsTimeoutNs without any Request.
    if (contract_pps_) start_hard_reset();
}

// ---- hard reset ------------------------------------------------------------------------

void UsbCSource::send_hard_reset() { start_hard_reset(); }

void UsbCSource::start_hard_reset() {
    // The Hard Reset signal is not retried; VBUS is cut after kPsHardResetNs and restored
    // kSrcRecoverNs later.
    if (!port_ || state_ == State::Detached) return;
    reset_protocol();
    PdFrame f;
    f.sop = PdSop::HardReset;
    if (port_->transmit(f)) frames_sent_++;
    hard_resets_sent_++;
    state_ = State::HardReset;
    state_timer_.fn = &UsbCSource::vbus_off;
    state_timer_.start(kPsHardResetNs);
}

void UsbCSource::vbus_off() {
    set_vbus(0, 0);
    state_timer_.fn = &UsbCSource::vbus_back;
    state_timer_.start(kSrcRecoverNs);
}

void UsbCSource::vbus_back() {
    // After recovery, VBUS returns at 5 V with the Type-C current, the attempt count restarts, and
    // offers are sent again as after a new attach.
    set_vbus(5000, type_c_ma());
    state_ = State::SendCaps;
    caps_tries_ = 0;
    if (!config_.offers.empty() && !faults_.silent) {
        state_timer_.fn = &UsbCSource::caps_timer;
        state_timer_.start(kSendCapsNs);
    }
}

}  // namespace vantrel_devices
