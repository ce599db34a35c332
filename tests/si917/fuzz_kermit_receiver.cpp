// The Si917 model's Kermit receiver fed arbitrary bytes, in arbitrary pieces
// and with time-outs between them: it must never crash, and everything it
// sends must be a whole ACK, NAK or error packet with a correct block check
// (after any padding the sender asked for, ending in the byte it asked for).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kermit_receiver.h"

namespace {

void check_replies(const std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < out.size()) {
        while (i < out.size() && out[i] != 0x01) i++;  // padding the sender asked for
        if (i + 5 > out.size()) std::abort();
        unsigned len = out[i + 1] - 32u;
        if (len < 3 || len > 94 || i + 3 + len > out.size()) std::abort();
        uint8_t type = out[i + 3];
        if (type != 'Y' && type != 'N' && type != 'E') std::abort();
        if (out[i + 1 + len] != vantrel_devices::kermit_block_check(out.data() + i + 1, len)) std::abort();
        if (out[i + 2 + len] >= 0x20 || out[i + 2 + len] == 0x01) std::abort();  // the end byte asked for
        i += 3 + len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    vantrel_devices::KermitReceiverConfig config;
    config.max_extended = static_cast<uint16_t>(200 + (data[0] % 8) * 1200);
    vantrel_devices::KermitReceiver rx(config);
    size_t at = 1;
    while (at < size) {
        // A piece length from the input, then the piece; a zero length is a time-out.
        size_t piece = data[at++] % 64;
        std::vector<uint8_t> out;
        if (piece == 0) {
            rx.timeout(&out);
        } else {
            if (piece > size - at) piece = size - at;
            rx.feed(data + at, piece, &out);
            at += piece;
        }
        check_replies(out);
    }
    if (rx.state() == vantrel_devices::KermitReceiver::State::Failed && rx.error().empty()) std::abort();
    return 0;
}
