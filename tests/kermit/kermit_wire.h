// The receiving side of Kermit, written independently of the firmware's
// sender: splits what a sender put on the wire into packets (strictly: every
// length, block check and end byte is checked), undoes the control prefixing,
// and builds the receiver's answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kermit_wire {

using Bytes = std::vector<uint8_t>;

struct Packet {
    uint8_t type = 0;
    int seq = 0;
    bool extended = false;
    uint32_t length_field = 0;  // LEN, or LENX1 * 95 + LENX2 for an extended packet
    Bytes data;                 // as sent (still prefixed)
    Bytes wire;                 // the whole packet
};

// Type-1 block check, already in its printable form.
uint8_t check1(const uint8_t* data, size_t size);

// Splits a sender's byte stream into packets. On the first defect it stops
// and says why in `error` (empty when the whole stream was good).
std::vector<Packet> split(const Bytes& wire, std::string* error);

// Undoes "#" prefixing ("#" + c^0x40 for a control character, "##" for "#").
// A dangling prefix is reported in `error`.
Bytes decode(const Bytes& data, std::string* error);

// A normal packet with a correct block check.
Bytes packet(uint8_t type, int seq, const Bytes& data);
// The 13 parameter bytes of a Send-Init acknowledgement.
Bytes init_params(uint32_t maxl, uint32_t maxlx);

Bytes bytes_of(const std::string& text);
std::string hex(const Bytes& bytes);

}  // namespace kermit_wire
