// The sender's receive parser fed with arbitrary receiver bytes, after the
// Send-Init went out: nothing may crash or halt the board, and whatever the
// sender puts on the wire in answer must be well-formed packets within the
// limits in force; a transfer that completes must have carried the source
// exactly.
#include <kermit/kermit.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core_machine.h"
#include "kermit_wire.h"

namespace {

using kermit_wire::Bytes;

struct FuzzLink {
    Bytes source;
    size_t position = 0;
    Bytes sent;
};

int32_t fuzz_read(void* context, uint8_t* buffer, size_t length) {
    FuzzLink* link = static_cast<FuzzLink*>(context);
    const size_t n = std::min(length, link->source.size() - link->position);
    std::copy_n(link->source.begin() + static_cast<long>(link->position), n, buffer);
    link->position += n;
    return static_cast<int32_t>(n);
}

int32_t fuzz_send(void* context, const uint8_t* buffer, size_t length) {
    FuzzLink* link = static_cast<FuzzLink*>(context);
    link->sent.insert(link->sent.end(), buffer, buffer + length);
    return static_cast<int32_t>(length);
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "fuzz_kermit_parser: %s\n", why.c_str());
    std::abort();
}

}  // namespace

// 600 bytes with runs of NUL, "#" and high control bytes, so packets of
// every encoded size occur.
Bytes fuzz_source() {
    Bytes source(600);
    for (size_t i = 0; i < source.size(); i++) {
        source[i] = i < 100 ? 0x00 : i < 150 ? 0x23 : i < 200 ? 0x9B : static_cast<uint8_t>(i * 37 + (i >> 3));
    }
    return source;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzLink link;
    link.source = fuzz_source();
    const Bytes input(data, data + size);
    bool completed = false;
    uint32_t maxl = 0, maxlx = 0;
    const core_test::RunResult result = core_test::run([&] {
        const kermit_io_t io = {fuzz_read, fuzz_send};
        kermit_t* kermit = kermit_alloc(&io, &link);
        kermit_start(kermit, 2);
        // The input arrives in pieces split at each carriage return, as a
        // receive interrupt may hand it over.
        size_t at = 0;
        while (at < input.size()) {
            size_t end = at;
            while (end < input.size() && input[end] != 0x0D) end++;
            if (end < input.size()) end++;
            if (!kermit_feed_serial_data(kermit, input.data() + at, end - at)) break;
            at = end;
        }
        completed = !kermit_is_active(kermit);
        maxl = kermit_get_max_packet_length(kermit);
        maxlx = kermit_get_max_ext_packet_length(kermit);
        kermit_free(kermit);
    });
    if (result.reason != VcpuStopCondition) fail("the board did not finish the run: " + result.log);

    std::string error;
    const std::vector<kermit_wire::Packet> packets = kermit_wire::split(link.sent, &error);
    if (!error.empty()) fail("sender wrote a broken packet: " + error);
    Bytes received;
    for (const auto& p : packets) {
        if (p.extended ? p.length_field > maxlx : p.length_field > maxl) fail("packet above the limit in force");
        if (p.type != 'D') continue;
        const Bytes plain = kermit_wire::decode(p.data, &error);
        if (!error.empty()) fail("data packet with a dangling prefix");
        received.insert(received.end(), plain.begin(), plain.end());
    }
    if (completed && received != link.source) fail("completed transfer carried other data");
    return 0;
}
