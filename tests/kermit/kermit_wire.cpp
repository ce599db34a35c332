/*
 * Implements the strict receiver's view of the Kermit wire format: the one-character block check,
 * a parser that splits a byte stream into packets and stops at the first defect, prefix decoding
 * of data fields, and builders for short packets and Send-Init parameters. Numbers on the wire are
 * printable characters offset by 32. Every parser error names the offset of the packet where
 * parsing stopped, and packets parsed before the defect are still returned.
 */
#include "kermit_wire.h"

#include <cstdio>

namespace kermit_wire {
namespace {

// Maps a small number to a printable character by adding 32; unchar undoes it and goes negative
// for control bytes.
uint8_t tochar(uint32_t value) { return static_cast<uint8_t>(value + 32U); }
int unchar(uint8_t c) { return static_cast<int>(c) - 32; }

}  // namespace

uint8_t check1(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i++) sum += data[i];
    // Bits 6 and 7 of the sum are folded into the low six before masking, and the result is made
    // printable. Example: bytes summing to 200 give 200 + 3 = 203, low six bits 11, character 43
    // ('+').
    return tochar((sum + ((sum & 0xC0U) >> 6)) & 0x3FU);
}

std::vector<Packet> split(const Bytes& wire, std::string* error) {
    std::vector<Packet> packets;
    error->clear();
    size_t at = 0;
    while (at < wire.size()) {
        const size_t start = at;
        if (wire[at] != 0x01) {
            *error = "no mark at " + std::to_string(at);
            return packets;
        }
        // Six bytes is the shortest normal packet: SOH, LEN, SEQ, TYPE, check and CR.
        if (wire.size() - at < 6) {
            *error = "truncated packet at " + std::to_string(at);
            return packets;
        }
        Packet p;
        const int len = unchar(wire[at + 1]);
        p.seq = unchar(wire[at + 2]);
        p.type = wire[at + 3];
        size_t data_at, data_size;
        // LEN 0 marks an extended packet: two length digits and a header check follow TYPE, and
        // that length counts the data plus the check byte.
        if (len == 0) {
            p.extended = true;
            if (wire.size() - at < 9) {
                *error = "truncated extended header at " + std::to_string(at);
                return packets;
            }
            for (int i = 4; i <= 5; i++) {
                if (wire[at + i] < 32 || wire[at + i] > 126) {
                    *error = "unprintable extended length at " + std::to_string(at);
                    return packets;
                }
            }
            // Base-95 digits; for example two bytes of 126 give 94 * 95 + 94 = 9024.
            p.length_field = static_cast<uint32_t>(unchar(wire[at + 4]) * 95 + unchar(wire[at + 5]));
            // The header check covers LEN, SEQ, TYPE and both length digits.
            if (check1(&wire[at + 1], 5) != wire[at + 6]) {
                *error = "bad header check at " + std::to_string(at);
                return packets;
            }
            if (p.length_field < 1) {
                *error = "extended length 0 at " + std::to_string(at);
                return packets;
            }
            data_at = at + 7;
            data_size = p.length_field - 1;
        } else {
            // LEN must leave room for SEQ, TYPE and the check, and stay printable.
            if (len < 3 || wire[at + 1] > 126) {
                *error = "bad length at " + std::to_string(at);
                return packets;
            }
            p.length_field = static_cast<uint32_t>(len);
            data_at = at + 4;
            data_size = static_cast<size_t>(len - 3);
        }
        if (wire.size() < data_at + data_size + 2) {
            *error = "truncated data at " + std::to_string(at);
            return packets;
        }
        if (p.seq < 0 || p.seq > 63) {
            *error = "bad sequence at " + std::to_string(at);
            return packets;
        }
        const size_t check_at = data_at + data_size;
        // The block check covers everything from LEN to the end of the data, including the
        // extended header when there is one.
        if (check1(&wire[at + 1], check_at - at - 1) != wire[check_at]) {
            *error = "bad block check at " + std::to_string(at);
            return packets;
        }
        if (wire[check_at + 1] != 0x0D) {
            *error = "no end of packet at " + std::to_string(at);
            return packets;
        }
        p.data.assign(wire.begin() + static_cast<long>(data_at), wire.begin() + static_cast<long>(check_at));
        at = check_at + 2;
        p.wire.assign(wire.begin() + static_cast<long>(start), wire.begin() + static_cast<long>(at));
        packets.push_back(std::move(p));
    }
    return packets;
}

Bytes decode(const Bytes& data, std::string* error) {
    error->clear();
    Bytes out;
    for (size_t i = 0; i < data.size(); i++) {
        // '#' is the only prefix handled. The byte after it is kept as is when its low seven bits
        // are '#', flipped by 0x40 when they lie in 0x3F..0x5F (so "#M" gives CR), and otherwise
        // taken literally.
        if (data[i] != '#') {
            out.push_back(data[i]);
            continue;
        }
        if (++i == data.size()) {
            *error = "dangling prefix";
            return out;
        }
        const uint8_t c = data[i];
        const uint8_t low = c & 0x7F;
        out.push_back(low == '#' ? c : ((low >= 0x3F && low <= 0x5F) ? static_cast<uint8_t>(c ^ 0x40) : c));
    }
    return out;
}

// Builds only normal packets: LEN is the data size + 3, which stays printable only up to 91 data
// bytes.
Bytes packet(uint8_t type, int seq, const Bytes& data) {
    Bytes out;
    out.reserve(data.size() + 6);
    out.push_back(0x01);
    out.push_back(tochar(static_cast<uint32_t>(data.size() + 3)));
    out.push_back(tochar(static_cast<uint32_t>(seq)));
    out.push_back(type);
    for (uint8_t b : data) out.push_back(b);
    out.push_back(check1(&out[1], out.size() - 1));
    out.push_back(0x0D);
    return out;
}

// Thirteen Send-Init parameters, with MAXL first and the extended length as a base-95 pair in
// positions 11 and 12.
Bytes init_params(uint32_t maxl, uint32_t maxlx) {
    return {tochar(maxl), tochar(5), tochar(0), 0x40, tochar(13), '#', 'N', '1', ' ', tochar(2), tochar(0),
            tochar(maxlx / 95), tochar(maxlx % 95)};
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Two upper-case hex digits per byte, separated by spaces, with the trailing space dropped; empty
// input gives an empty string.
std::string hex(const Bytes& bytes) {
    std::string out;
    char cell[4];
    for (uint8_t b : bytes) {
        std::snprintf(cell, sizeof(cell), "%02X ", b);
        out += cell;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace kermit_wire
