/*
 * Backs a Link with an in-memory source and output buffer, runs code on the virtual board through
 * core_test::run, and plays a strict receiver that acknowledges whole transfers. run_transfer
 * allocates the sender with the Link's callbacks and starts it. It then loops: it splits the bytes
 * sent since the previous step into packets, collects the decoded D data, and feeds back one Y
 * answer per packet. The loop stops when the sender goes inactive, a feed fails, the wire is
 * malformed or the step bound is hit. Whatever remains after the loop is split too, so the packet
 * list is complete.
 */
#include "kermit_link.h"

#include <gtest/gtest.h>

#include "core_machine.h"

namespace kermit_test {
namespace {

// Reads hand out at most what remains of the source and never cross fail_at; once position reaches
// fail_at every further read returns -1. Example: 20000 source bytes and fail_at 10000, a
// 4512-byte request at position 9000 yields 1000 bytes, and the next read fails.
int32_t link_read(void* context, uint8_t* buffer, size_t length) {
    Link* link = static_cast<Link*>(context);
    if (link->position >= link->fail_at) return -1;
    size_t n = std::min(length, link->source.size() - link->position);
    // Only a limit that was set can shorten the read; with SIZE_MAX the end of the source is the
    // only bound.
    if (link->fail_at != SIZE_MAX) n = std::min(n, link->fail_at - link->position);
    std::copy(link->source.begin() + static_cast<long>(link->position),
              link->source.begin() + static_cast<long>(link->position + n), buffer);
    link->position += n;
    return static_cast<int32_t>(n);
}

// Appends every byte and reports the full length, so the sender never sees a short write.
int32_t link_send(void* context, const uint8_t* buffer, size_t length) {
    Link* link = static_cast<Link*>(context);
    link->sent.insert(link->sent.end(), buffer, buffer + length);
    return static_cast<int32_t>(length);
}

}  // namespace

// The callback pair holds no state of its own; the context pointer given to kermit_alloc must be
// this Link.
kermit_io_t Link::io() const { return kermit_io_t{link_read, link_send}; }

std::string on_board(const std::function<void()>& body) {
    const core_test::RunResult result = core_test::run(body);
    // Any other stop condition fails the test and prints the crash report, but the log is still
    // returned to the caller.
    EXPECT_EQ(result.reason, VcpuStopCondition) << core_test::crash_report(result.log);
    return result.log;
}

Transfer run_transfer(const Bytes& source, const Bytes& params, size_t fail_at) {
    Transfer t;
    t.log = on_board([&] {
        Link link;
        link.source = source;
        link.fail_at = fail_at;
        const kermit_io_t io = link.io();
        kermit_t* kermit = kermit_alloc(&io, &link);
        t.started = kermit_start(kermit, 2);
        // seen is the offset in link.sent up to which bytes were already split, so each step looks
        // only at what the last feed produced.
        size_t seen = 0;
        // Every step answers the one packet the sender just sent; a bound
        // keeps a sender that never ends from running forever.
        for (size_t step = 0; t.started && step < 100000; step++) {
            Bytes fresh(link.sent.begin() + static_cast<long>(seen), link.sent.end());
            seen = link.sent.size();
            std::string error;
            std::vector<kermit_wire::Packet> got = kermit_wire::split(fresh, &error);
            t.packets.insert(t.packets.end(), got.begin(), got.end());
            if (!error.empty()) {
                t.wire_error = error;
                break;
            }
            // Stop-and-wait is enforced: each answer must provoke exactly one packet, and zero or
            // two count as a wire defect.
            if (got.size() != 1) {
                t.wire_error = "expected one packet per step, got " + std::to_string(got.size());
                break;
            }
            const kermit_wire::Packet& p = got[0];
            if (p.type == 'D') {
                Bytes plain = kermit_wire::decode(p.data, &error);
                if (!error.empty()) {
                    t.wire_error = error;
                    break;
                }
                t.received.insert(t.received.end(), plain.begin(), plain.end());
            }
            // Every packet is acknowledged with its own sequence number; only the acknowledgement
            // of the Send-Init ('S') carries the receiver's parameters.
            const Bytes answer = kermit_wire::packet('Y', p.seq, p.type == 'S' ? params : Bytes{});
            if (!kermit_feed_serial_data(kermit, answer.data(), answer.size())) {
                t.feed_failed = true;
                break;
            }
            // Inactivity is tested only after feeding, so the acknowledgement of the last packet
            // is delivered before the loop ends.
            if (!kermit_is_active(kermit)) {
                t.completed = true;
                break;
            }
        }
        // Whatever the sender put out after the last answer is on the wire too.
        if (seen < link.sent.size() && t.wire_error.empty()) {
            std::string error;
            Bytes rest(link.sent.begin() + static_cast<long>(seen), link.sent.end());
            auto got = kermit_wire::split(rest, &error);
            t.packets.insert(t.packets.end(), got.begin(), got.end());
            t.wire_error = error;
        }
        kermit_free(kermit);
    });
    return t;
}

}  // namespace kermit_test
