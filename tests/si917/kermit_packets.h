// A small Kermit sender side for the tests: packet builders, the prefix
// encoding, a reply parser and the packets of a whole transfer. Written
// apart from the model's receiver (its own block check) so that a fault in
// one is not hidden by the same fault in the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kermit_test {

using Bytes = std::vector<uint8_t>;

inline uint8_t tochar(unsigned x) { return static_cast<uint8_t>(x + 32); }

inline uint8_t check1(const uint8_t* p, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n; i++) s += p[i];
    return tochar((s + ((s & 0xC0U) >> 6)) & 0x3FU);
}

inline Bytes normal(char type, unsigned seq, const Bytes& data) {
    Bytes p = {0x01, tochar(static_cast<unsigned>(data.size()) + 3), tochar(seq % 64), static_cast<uint8_t>(type)};
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(check1(p.data() + 1, p.size() - 1));
    p.push_back(0x0D);
    return p;
}

inline Bytes extended(char type, unsigned seq, const Bytes& data) {
    unsigned lenx = static_cast<unsigned>(data.size()) + 1;
    Bytes p = {0x01, 0x20, tochar(seq % 64), static_cast<uint8_t>(type), tochar(lenx / 95), tochar(lenx % 95)};
    p.push_back(check1(p.data() + 1, 5));
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(check1(p.data() + 1, p.size() - 1));
    p.push_back(0x0D);
    return p;
}

// The sender's prefixing: C0 and C1 controls and DEL as "#" + byte ^ 0x40,
// "#" doubled, everything else (0xFF too) raw.
inline void encode_byte(uint8_t b, Bytes* out) {
    if ((b & 0x60) == 0 || b == 0x7F) {
        out->push_back('#');
        out->push_back(static_cast<uint8_t>(b ^ 0x40));
    } else if (b == '#') {
        out->push_back('#');
        out->push_back('#');
    } else {
        out->push_back(b);
    }
}

inline Bytes encode(const Bytes& raw) {
    Bytes out;
    for (uint8_t b : raw) encode_byte(b, &out);
    return out;
}

// Send-Init data: MAXL 94, TIME, no padding, EOL CR, "#", no 8th-bit
// prefix, type-1 check, no repeats, long packets (or not), MAXLX 9024.
inline Bytes send_init(unsigned timeout_s = 2, bool long_packets = true) {
    return {tochar(94), tochar(timeout_s), tochar(0), 0x40, tochar(13), '#', 'N', '1', ' ',
            tochar(long_packets ? 2 : 0), tochar(0), tochar(94), tochar(94)};
}

struct Reply {
    char type = 0;
    unsigned seq = 0;
    Bytes data;
    bool check_ok = false;
};

// Parses one normal packet starting at or after *pos; false when no whole
// packet is there yet.
inline bool parse_reply(const Bytes& in, size_t* pos, Reply* r) {
    size_t i = *pos;
    while (i < in.size() && in[i] != 0x01) i++;
    if (i + 2 >= in.size()) return false;
    unsigned len = in[i + 1] - 32u;
    if (len < 3 || i + 2 + len + 1 > in.size()) return false;
    r->seq = in[i + 2] - 32u;
    r->type = static_cast<char>(in[i + 3]);
    r->data.assign(in.begin() + static_cast<std::ptrdiff_t>(i + 4),
                   in.begin() + static_cast<std::ptrdiff_t>(i + 1 + len));
    r->check_ok = in[i + 1 + len] == check1(in.data() + i + 1, len);
    *pos = i + 2 + len + 1;  // past the end byte
    return true;
}

// Every packet of one transfer: S, F "FIRMWA.RPS", D packets whose encoded
// data never exceeds max_data bytes, Z, B; sequence numbers from 0.
inline std::vector<Bytes> transfer(const Bytes& file, size_t max_data = 9023) {
    std::vector<Bytes> packets;
    unsigned seq = 0;
    packets.push_back(normal('S', seq++, send_init()));
    const std::string name = "FIRMWA.RPS";
    packets.push_back(normal('F', seq++, Bytes(name.begin(), name.end())));
    size_t at = 0;
    while (at < file.size()) {
        Bytes data;
        while (at < file.size()) {
            Bytes one;
            encode_byte(file[at], &one);
            if (data.size() + one.size() > max_data) break;
            data.insert(data.end(), one.begin(), one.end());
            at++;
        }
        packets.push_back(extended('D', seq++, data));
    }
    packets.push_back(normal('Z', seq++, {}));
    packets.push_back(normal('B', seq++, {}));
    return packets;
}

}  // namespace kermit_test
