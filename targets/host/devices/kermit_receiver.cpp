/*
 * Receives files over Kermit as a byte-driven state machine. feed passes each byte to take_byte,
 * which walks the Parse states through one packet and keeps LEN through the data in raw_ for the
 * block check. A damaged packet goes to packet_damaged, which may NAK. An intact one goes to
 * packet_complete, which handles repeats, fault injection and sequence order before handle acts on
 * it according to State. Every outgoing packet is built by reply, and last_reply_ keeps the last
 * answer so a repeated packet can get it again. fail sends an E packet and freezes the receiver in
 * Failed until reset.
 */
#include "kermit_receiver.h"

#include <cstdio>

namespace vantrel_devices {
namespace {

constexpr uint8_t kSoh = 0x01;
constexpr int kMaxNaksInRow = 5;

// tochar and unchar map between small numbers and Kermit's printable encoding: 3 becomes '#'
// (0x23) and back.
uint8_t tochar(unsigned x) { return static_cast<uint8_t>(x + 32); }
unsigned unchar(uint8_t c) { return static_cast<unsigned>(c) - 32; }
bool printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }
bool control(uint8_t c) { return c < 0x20 || c == 0x7F; }

std::string type_name(uint8_t t) {
    char text[16];
    if (printable(t))
        std::snprintf(text, sizeof text, "'%c'", t);
    else
        std::snprintf(text, sizeof text, "0x%02X", t);
    return text;
}

}  // namespace

uint8_t kermit_block_check(const uint8_t* data, size_t size) {
    unsigned s = 0;
    for (size_t i = 0; i < size; i++) s += data[i];
    // Folds bits 6 and 7 of the sum back in and keeps six bits: LEN '#', SEQ ' ', TYPE 'Y' sum to
    // 156, 156 + 2 = 158, 158 & 63 = 30, sent as '>'.
    return tochar((s + ((s & 0xC0U) >> 6)) & 0x3FU);
}

KermitReceiver::KermitReceiver(const KermitReceiverConfig& config) : config_(config) { reset(); }

void KermitReceiver::reset() {
    state_ = State::WaitSendInit;
    error_.clear();
    files_.clear();
    current_name_.clear();
    current_.clear();
    send_init_.clear();
    expected_seq_ = 0;
    have_last_ = false;
    last_seq_ = 0;
    last_reply_.clear();
    packets_ = 0;
    naks_in_row_ = 0;
    naks_total_ = 0;
    qctl_ = '#';
    sender_eol_ = 13;
    sender_maxl_ = 80;
    sender_npad_ = 0;
    sender_padc_ = 0;
    sender_long_ = false;
    sender_timeout_s_ = 5;
    parse_ = Parse::Mark;
    raw_.clear();
    cur_ = Packet{};
    want_ = 0;
}

void KermitReceiver::feed(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    for (size_t i = 0; i < size; i++) take_byte(data[i], out);
}

void KermitReceiver::take_byte(uint8_t c, std::vector<uint8_t>* out) {
    if (state_ == State::Failed) return;
    if (c == kSoh) {
        // A mark always starts a packet: whatever came before it was cut off.
        parse_ = Parse::Len;
        raw_.clear();
        cur_ = Packet{};
        return;
    }
    switch (parse_) {
        case Parse::Mark: return;  // between packets anything is ignored
        case Parse::Len: {
            raw_.push_back(c);
            // A byte below 0x20 cannot be a length; ' ' decodes to 0 and marks a long packet whose
            // length follows in LENX1 and LENX2.
            if (c < 0x20) return packet_damaged(out);
            unsigned n = unchar(c);
            if (n == 0) {
                cur_.extended = true;
                parse_ = Parse::Seq;
                return;
            }
            // Longer than the MAXL announced is a protocol breach and ends the transfer; shorter
            // than 3 cannot hold SEQ, TYPE and the check, so it counts as line damage.
            if (n > config_.max_normal) {
                char why[64];
                std::snprintf(why, sizeof why, "Packet too long: %u > %u", n, static_cast<unsigned>(config_.max_normal));
                return fail(why, expected_seq_, out);
            }
            if (n < 3) return packet_damaged(out);
            // LEN counts SEQ, TYPE, data and the check byte, so LEN '&' (6) leaves 3 data bytes
            // and '#' (3) goes straight to Check.
            want_ = n - 3;
            parse_ = Parse::Seq;
            return;
        }
        case Parse::Seq:
            raw_.push_back(c);
            // Sequence numbers run 0 to 63; characters past '_' decode above 63 and are rejected.
            if (!printable(c) || unchar(c) > 63) return packet_damaged(out);
            cur_.seq = static_cast<uint8_t>(unchar(c));
            parse_ = Parse::Type;
            return;
        case Parse::Type:
            raw_.push_back(c);
            if (!printable(c) || c == ' ') return packet_damaged(out);
            cur_.type = c;
            if (cur_.extended)
                parse_ = Parse::Lenx1;
            else
                parse_ = want_ > 0 ? Parse::Data : Parse::Check;
            return;
        case Parse::Lenx1:
        case Parse::Lenx2:
            raw_.push_back(c);
            if (c < 0x20) return packet_damaged(out);
            // LENX bytes are only recorded here; they are decoded after the header check confirms
            // them.
            parse_ = parse_ == Parse::Lenx1 ? Parse::Lenx2 : Parse::Hcheck;
            return;
        case Parse::Hcheck: {
            // The header check covers raw_ as it stands, LEN, SEQ, TYPE, LENX1 and LENX2, and is
            // then appended so the final block check covers it too.
            if (c != kermit_block_check(raw_.data(), raw_.size())) return packet_damaged(out);
            raw_.push_back(c);
            uint8_t l1 = raw_[3], l2 = raw_[4];
            // raw_[3] and raw_[4] are LENX1 and LENX2 in base 95: '!' and '%' give 1*95 + 5 = 100,
            // of which the last byte is the check, so 99 data bytes follow.
            unsigned lenx = unchar(l1) * 95 + unchar(l2);
            if (lenx > config_.max_extended) {
                char why[64];
                std::snprintf(why, sizeof why, "Packet too long: %u > %u", lenx,
                              static_cast<unsigned>(config_.max_extended));
                return fail(why, expected_seq_, out);
            }
            if (!printable(l1) || !printable(l2)) return fail("Bad extended length field", expected_seq_, out);
            if (!sender_long_) return fail("Long packet not announced by the sender", expected_seq_, out);
            if (lenx < 1) return fail("Bad extended length field", expected_seq_, out);
            want_ = lenx - 1;
            parse_ = want_ > 0 ? Parse::Data : Parse::Check;
            return;
        }
        case Parse::Data:
            // Controls travel prefixed; a raw one means the line damaged the packet.
            if (control(c)) return packet_damaged(out);
            raw_.push_back(c);
            cur_.data.push_back(c);
            if (--want_ == 0) parse_ = Parse::Check;
            return;
        case Parse::Check:
            if (c != kermit_block_check(raw_.data(), raw_.size())) return packet_damaged(out);
            parse_ = Parse::End;
            return;
        case Parse::End:
            // The end byte must be the EOL this receiver announced (eol_), not the sender's.
            if (c != eol_) return packet_damaged(out);
            parse_ = Parse::Mark;
            return packet_complete(out);
    }
}

void KermitReceiver::packet_damaged(std::vector<uint8_t>* out) {
    parse_ = Parse::Mark;
    raw_.clear();
    cur_ = Packet{};
    // Damage is NAKed while waiting for the Send-Init or during a transfer; after the break it is
    // ignored.
    if (state_ == State::WaitSendInit || in_transfer()) nak(out);
}

void KermitReceiver::timeout(std::vector<uint8_t>* out) {
    if (!in_transfer()) return;
    parse_ = Parse::Mark;
    raw_.clear();
    cur_ = Packet{};
    nak(out);
}

void KermitReceiver::packet_complete(std::vector<uint8_t>* out) {
    Packet p = std::move(cur_);
    cur_ = Packet{};
    int index = packets_++;
    naks_in_row_ = 0;
    if (state_ == State::Done) {
        // Only a repeat of the break (our ACK got lost) is answered.
        if (have_last_ && p.seq == last_seq_) out->insert(out->end(), last_reply_.begin(), last_reply_.end());
        return;
    }
    // A sender's E packet ends the transfer without any reply; its text is decoded with decode's
    // result not checked.
    if (p.type == 'E') {
        std::vector<uint8_t> text;
        std::string why;
        decode(p.data, &text, &why);
        error_ = "Sender error: " + std::string(text.begin(), text.end());
        state_ = State::Failed;
        return;
    }
    // Fault injection: the packet at this index is NAKed although intact and is not processed, so
    // the sender must resend it; last_reply_ is kept so a repeat of the previous packet still gets
    // its ACK.
    if (index == config_.nak_packet) {
        naks_total_++;
        naks_in_row_++;
        std::vector<uint8_t> none, keep = last_reply_;
        reply('N', p.seq, none, out);
        last_reply_ = std::move(keep);
        return;
    }
    // A packet that is neither the expected one nor the last one again breaks the protocol; a
    // repeat means our ACK was lost and gets the same bytes again.
    if (p.seq != expected_seq_) {
        if (have_last_ && p.seq == last_seq_) {
            out->insert(out->end(), last_reply_.begin(), last_reply_.end());
            return;
        }
        char why[64];
        std::snprintf(why, sizeof why, "Unexpected sequence number %u, expected %u", p.seq, expected_seq_);
        return fail(why, p.seq, out);
    }
    // Fault injection: the ACK carries the next sequence number, so packet 7's ACK says 8, and 63
    // wraps to 0.
    ack_seq_ = index == config_.wrong_seq_packet ? static_cast<uint8_t>((p.seq + 1) % 64) : p.seq;
    handle(p, out);
    // A packet that failed does not become the one whose repeat is re-answered, and the expected
    // number stays where it was.
    if (state_ == State::Failed) return;
    have_last_ = true;
    last_seq_ = p.seq;
    expected_seq_ = static_cast<uint8_t>((p.seq + 1) % 64);
}

void KermitReceiver::handle(const Packet& p, std::vector<uint8_t>* out) {
    std::vector<uint8_t> data, none;
    std::string why;
    switch (state_) {
        case State::WaitSendInit:
            if (p.type != 'S') return fail("Expected Send-Init, got " + type_name(p.type), p.seq, out);
            if (p.extended) return fail("Send-Init in a long packet", p.seq, out);
            send_init_ = p.data;
            parse_send_init(p.data);
            {
                // Our parameters, in Send-Init order; MAXLX is split base 95 the same way LENX is
                // read, so 9024 goes out as 94 and 94, each through tochar.
                const uint8_t params[13] = {
                    tochar(config_.max_normal),
                    tochar(config_.timeout_s),
                    tochar(0),  // no padding
                    0x40,       // PADC: NUL in its printable form
                    tochar(13), // EOL: carriage return
                    '#',        // QCTL
                    'N',        // no eighth-bit prefixing
                    '1',        // type-1 block check
                    ' ',        // no repeat counts
                    tochar(2),  // CAPAS: long packets
                    tochar(0),  // no window
                    tochar(config_.max_extended / 95U),
                    tochar(config_.max_extended % 95U),
                };
                reply('Y', ack_seq_, std::vector<uint8_t>(params, params + 13), out);
            }
            state_ = State::WaitFile;
            return;
        case State::WaitFile:
            if (p.type == 'F') {
                if (!decode(p.data, &data, &why)) return fail(why, p.seq, out);
                // A new F resets the buffer; its name is kept until the Z that completes the file.
                current_name_.assign(data.begin(), data.end());
                current_.clear();
                reply('Y', ack_seq_, none, out);
                state_ = State::WaitData;
                return;
            }
            if (p.type == 'B') {
                reply('Y', ack_seq_, none, out);
                state_ = State::Done;
                return;
            }
            return fail("Unexpected packet type " + type_name(p.type) + " before a file", p.seq, out);
        case State::WaitData:
            if (p.type == 'D') {
                if (!decode(p.data, &data, &why)) return fail(why, p.seq, out);
                current_.insert(current_.end(), data.begin(), data.end());
                reply('Y', ack_seq_, none, out);
                return;
            }
            if (p.type == 'Z') {
                if (!decode(p.data, &data, &why)) return fail(why, p.seq, out);
                // A Z whose decoded data is exactly "D" drops the file; any other data, including
                // none, keeps it.
                if (!(data.size() == 1 && data[0] == 'D')) files_.push_back(File{current_name_, current_});
                current_.clear();
                reply('Y', ack_seq_, none, out);
                state_ = State::WaitFile;
                return;
            }
            return fail("Unexpected packet type " + type_name(p.type) + " in a file", p.seq, out);
        case State::Done:
        case State::Failed: return;
    }
}

bool KermitReceiver::decode(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, std::string* why) const {
    out->clear();
    out->reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        uint8_t c = in[i];
        if (c != qctl_) {
            out->push_back(c);
            continue;
        }
        if (++i == in.size()) {
            *why = "Prefix at the end of a packet";
            return false;
        }
        uint8_t n = in[i];
        uint8_t low = n & 0x7F;
        // The byte after QCTL is judged on its low seven bits: QCTL stands for itself, and 0x3F to
        // 0x5F are controls shifted by 0x40, so with QCTL '#' the pair '#M' gives 0x0D and '#?'
        // gives 0x7F.
        if (low == qctl_) {
            out->push_back(n);
        } else if (low >= 0x3F && low <= 0x5F) {
            out->push_back(static_cast<uint8_t>(n ^ 0x40));
        } else {
            char text[64];
            std::snprintf(text, sizeof text, "Bad prefixed byte 0x%02X", n);
            *why = text;
            return false;
        }
    }
    return true;
}

void KermitReceiver::parse_send_init(const std::vector<uint8_t>& d) {
    // Fields past the end read as -1, so a short Send-Init leaves the remaining defaults in place.
    auto field = [&](size_t i) -> int { return i < d.size() ? d[i] : -1; };
    if (field(0) > 0x20) sender_maxl_ = unchar(static_cast<uint8_t>(field(0)));
    if (field(1) > 0x20) sender_timeout_s_ = unchar(static_cast<uint8_t>(field(1)));
    // Padding and the end byte are control characters; anything else in
    // those fields is ignored and the defaults stay.
    if (field(2) >= 0x20 && field(2) <= 0x7E) sender_npad_ = unchar(static_cast<uint8_t>(field(2)));
    if (field(3) >= 0 && control(static_cast<uint8_t>(field(3) ^ 0x40)))
        sender_padc_ = static_cast<uint8_t>(field(3) ^ 0x40);
    if (field(4) > 0x21 && field(4) < 0x40) sender_eol_ = static_cast<uint8_t>(unchar(static_cast<uint8_t>(field(4))));
    int q = field(5);
    // QCTL must be printable, not space or DEL, and outside 63 to 95, the range decode treats as
    // shifted controls.
    if ((q >= 33 && q <= 62) || (q >= 96 && q <= 126)) qctl_ = static_cast<uint8_t>(q);
    // CAPAS bytes from index 9, bit 0 set means another follows.
    size_t i = 9;
    if (field(i) >= 0x20) {
        // CAPAS value 2 announces long packets; the loop then steps over continuation bytes while
        // bit 0 is set.
        sender_long_ = (unchar(static_cast<uint8_t>(field(i))) & 2U) != 0;
        while (field(i) >= 0x20 && (unchar(static_cast<uint8_t>(field(i))) & 1U)) i++;
    }
}

void KermitReceiver::reply(char type, uint8_t seq, const std::vector<uint8_t>& data, std::vector<uint8_t>* out) {
    std::vector<uint8_t> p;
    for (unsigned i = 0; i < sender_npad_; i++) p.push_back(sender_padc_);
    p.push_back(kSoh);
    // Padding precedes SOH and the check starts at LEN, so neither the padding nor SOH enters the
    // block check.
    size_t body = p.size();
    p.push_back(tochar(static_cast<unsigned>(data.size()) + 3));
    p.push_back(tochar(seq));
    p.push_back(static_cast<uint8_t>(type));
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(kermit_block_check(p.data() + body, p.size() - body));
    p.push_back(sender_eol_);
    out->insert(out->end(), p.begin(), p.end());
    // Every reply becomes last_reply_; nak and the NAK fault put the previous one back afterwards.
    last_reply_ = std::move(p);
}

void KermitReceiver::nak(std::vector<uint8_t>* out) {
    naks_total_++;
    if (++naks_in_row_ > kMaxNaksInRow) return fail("Too many retries", expected_seq_, out);
    std::vector<uint8_t> none;
    std::vector<uint8_t> keep = last_reply_;
    reply('N', expected_seq_, none, out);
    last_reply_ = std::move(keep);  // a repeat of the last packet still gets its ACK
}

void KermitReceiver::fail(const std::string& why, uint8_t seq, std::vector<uint8_t>* out) {
    error_ = why;
    state_ = State::Failed;
    parse_ = Parse::Mark;
    std::string text = why;
    // The E text is cut to fit the sender's MAXL, which also counts SEQ, TYPE and the check: MAXL
    // 80 leaves 77 characters.
    size_t room = sender_maxl_ > 3 ? sender_maxl_ - 3U : 0U;
    if (text.size() > room) text.resize(room);
    for (char& ch : text)
        if (control(static_cast<uint8_t>(ch)) || static_cast<uint8_t>(ch) == qctl_) ch = ' ';
    reply('E', seq, std::vector<uint8_t>(text.begin(), text.end()), out);
}

}  // namespace vantrel_devices
