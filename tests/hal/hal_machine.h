// Boots the board support on the virtual board for one test: power-on, core
// start-up, mivo_hal_init_early in main, mivo_hal_init on the "Init" thread,
// then the test body in a thread of its own. Everything the logger writes is
// captured, and every serial port can have a recording peer on its wires.
#pragma once

#include <chip.h>

#include <functional>
#include <string>
#include <vector>

#include "core_machine.h"

namespace hal_test {

struct RunOptions {
    bool board_init = true;  // run mivo_hal_init before the body
    uint32_t stack_size = 8192;
    uint64_t limit_ns = 600ull * 1000000000ull;  // virtual time
    vantrel_chip::ResetKind reset = vantrel_chip::ResetKind::PowerOn;
};

using core_test::crash_report;
using core_test::RunResult;

RunResult run(const std::function<void()>& body, const RunOptions& options = {});

// The far end of a serial port: keeps every frame the port sends.
class RecordingPeer : public vantrel_chip::SerialPeer {
public:
    void on_frame(int port, const vantrel_chip::SerialFrame& frame) override;
    std::string text() const;  // low 8 bits of every frame
    std::vector<vantrel_chip::SerialFrame> frames;
};

// A fresh state folder with the chip open on it; closes the chip at the end.
class ChipSession {
public:
    explicit ChipSession(const vantrel_chip::ChipConfig& config = {});
    ~ChipSession();
    const std::string& dir() const { return dir_; }
    // Closes (saving) and opens again on the same folder, as a power cycle of
    // the whole board with its state files.
    void reopen();

private:
    std::string dir_;
    vantrel_chip::ChipConfig config_;
};

}  // namespace hal_test
