/*
 * Runs a test body on the virtual board through the core harness, adding the board support's
 * start-up hooks, and gives each chip session its own temporary state folder. Each open of the
 * chip, first or after reopen, puts a silent peer on port 5, so log bytes on that port go nowhere.
 */
#include "hal_machine.h"

#include <mivo_hal/mivo_hal.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace hal_test {
namespace {

// Keeps the log port's bytes off the test's standard output.
class QuietPeer : public vantrel_chip::SerialPeer {
public:
    // Drops every frame unread.
    void on_frame(int, const vantrel_chip::SerialFrame&) override {}
};
QuietPeer quiet_log_port;

}  // namespace

// Copies the shared options into the core harness. mivo_hal_init_early is always the early hook,
// while mivo_hal_init is passed only when board_init is set; otherwise a null hook is passed.
RunResult run(const std::function<void()>& body, const RunOptions& options) {
    core_test::RunOptions core;
    core.stack_size = options.stack_size;
    core.limit_ns = options.limit_ns;
    core.reset = options.reset;
    core.early = mivo_hal_init_early;
    core.init = options.board_init ? mivo_hal_init : nullptr;
    return core_test::run(body, core);
}

void RecordingPeer::on_frame(int port, const vantrel_chip::SerialFrame& frame) {
    (void)port;
    frames.push_back(frame);
}

std::string RecordingPeer::text() const {
    std::string out;
    // Keeps only the low 8 bits of each frame, so the top bit of a 9-bit frame never shows in the
    // text.
    for (const auto& frame : frames) out.push_back(static_cast<char>(frame.data & 0xFF));
    return out;
}

ChipSession::ChipSession(const vantrel_chip::ChipConfig& config) : config_(config) {
    // mkdtemp rewrites the six X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/hal_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    // State files go in a subfolder of the temporary folder, so the destructor's remove_all takes
    // them too.
    config_.state_dir = dir_ + "/state";
    std::string error;
    if (!vantrel_chip::chip_open(config_, &error)) throw std::runtime_error("chip_open: " + error);
    vantrel_chip::chip_serial_attach(5, &quiet_log_port);
}

void ChipSession::reopen() {
    std::string error;
    // Closes with true, the saving close, so the following open sees the saved state files.
    if (!vantrel_chip::chip_close(true, &error)) throw std::runtime_error("chip_close: " + error);
    if (!vantrel_chip::chip_open(config_, &error)) throw std::runtime_error("chip_open: " + error);
    vantrel_chip::chip_serial_attach(5, &quiet_log_port);
}

// Passes false where reopen passes true and ignores any error. remove_all with an error_code
// reports failure through ec instead of throwing, so the destructor does not throw from here.
ChipSession::~ChipSession() {
    std::string error;
    vantrel_chip::chip_close(false, &error);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace hal_test
