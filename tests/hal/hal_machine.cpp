#include "hal_machine.h"

#include <fw_ram.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

namespace hal_test {
namespace {

std::string captured;
const std::function<void()>* current_body = nullptr;
RunOptions current_options;

// Keeps the log port's bytes off the test's standard output.
class QuietPeer : public vantrel_chip::SerialPeer {
public:
    void on_frame(int, const vantrel_chip::SerialFrame&) override {}
};
QuietPeer quiet_log_port;

void capture(const uint8_t* data, size_t size, void* context) {
    (void)context;
    captured.append(reinterpret_cast<const char*>(data), size);
}

int32_t body_thread(void* context) {
    (void)context;
    (*current_body)();
    vcpu_request_stop(VcpuStopCondition);
    return 0;
}

int32_t init_thread(void* context) {
    (void)context;
    if (current_options.board_init) mivo_hal_init();
    MivoThread* thread = mivo_thread_alloc_ex("Test", current_options.stack_size, body_thread, nullptr);
    mivo_thread_start(thread);
    mivo_background();
}

void entry() {
    vantrel_fw_ram_reset();
    mivo_init();
    mivo_log_add_handler(MivoLogHandler{capture, nullptr});
    mivo_hal_init_early();
    MivoThread* init = mivo_thread_alloc_ex("Init", 4096, init_thread, nullptr);
    mivo_thread_set_priority(init, MivoThreadPriorityInit);
    mivo_thread_start(init);
    mivo_run();
    mivo_crash("Kernel is Dead");
}

}  // namespace

RunResult run(const std::function<void()>& body, const RunOptions& options) {
    captured.clear();
    current_body = &body;
    current_options = options;
    vantrel_chip::chip_reset(options.reset);
    vantrel_chip::chip_install();
    VcpuRunConfig config = {};
    config.entry = entry;
    config.stop_at_ns = options.limit_ns;
    RunResult result;
    result.reason = vcpu_run(&config);
    result.log = captured;
    current_body = nullptr;
    return result;
}

std::string crash_report(const std::string& log) {
    const size_t start = log.find("\r\n\033[0;31m[CRASH]");
    return start == std::string::npos ? std::string() : log.substr(start);
}

void RecordingPeer::on_frame(int port, const vantrel_chip::SerialFrame& frame) {
    (void)port;
    frames.push_back(frame);
}

std::string RecordingPeer::text() const {
    std::string out;
    for (const auto& frame : frames) out.push_back(static_cast<char>(frame.data & 0xFF));
    return out;
}

ChipSession::ChipSession(const vantrel_chip::ChipConfig& config) : config_(config) {
    char pattern[] = "/tmp/hal_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    config_.state_dir = dir_ + "/state";
    std::string error;
    if (!vantrel_chip::chip_open(config_, &error)) throw std::runtime_error("chip_open: " + error);
    vantrel_chip::chip_serial_attach(5, &quiet_log_port);
}

void ChipSession::reopen() {
    std::string error;
    if (!vantrel_chip::chip_close(true, &error)) throw std::runtime_error("chip_close: " + error);
    if (!vantrel_chip::chip_open(config_, &error)) throw std::runtime_error("chip_open: " + error);
    vantrel_chip::chip_serial_attach(5, &quiet_log_port);
}

ChipSession::~ChipSession() {
    std::string error;
    vantrel_chip::chip_close(false, &error);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace hal_test
