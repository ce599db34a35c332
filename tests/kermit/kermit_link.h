// Drives the firmware's Kermit sender on the virtual board against a
// receiver written in the test: a source in memory (with an optional read
// failure), the bytes the sender put on the wire, and answers built with
// kermit_wire.
#pragma once

#include <kermit/kermit.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kermit_wire.h"

namespace kermit_test {

using kermit_wire::Bytes;

struct Link {
    Bytes source;
    size_t position = 0;
    size_t fail_at = SIZE_MAX;  // a read at or past this position fails
    Bytes sent;

    kermit_io_t io() const;
};

struct Transfer {
    bool started = false;
    bool completed = false;   // the sender reached DONE
    bool feed_failed = false;
    std::vector<kermit_wire::Packet> packets;  // everything sent, in order
    std::string wire_error;                    // a defect the strict receiver found
    Bytes received;                            // decoded data of the "D" packets
    std::string log;
};

// A whole transfer with a receiver that acknowledges every packet and
// answers the Send-Init with `params`.
Transfer run_transfer(const Bytes& source, const Bytes& params, size_t fail_at = SIZE_MAX);

// Runs `body` on the virtual board; returns the captured log (a crash report
// included, if any).
std::string on_board(const std::function<void()>& body);

}  // namespace kermit_test
