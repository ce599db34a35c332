/*
 * Runs one test body on the virtual board. run opens the process's chip if none is open, resets
 * and installs it, stores the body and options in file-level globals, and gives vcpu_run the entry
 * function. entry resets firmware RAM, starts the core, adds a log handler that appends to
 * `captured`, calls the early board step and starts an "Init" thread; that thread runs the
 * optional init step and then starts the body's thread. The globals allow only one run at a time.
 * crash_report and crash_reason cut the red crash report out of the captured log.
 */
#include "core_machine.h"

#include <mivo/core.h>

#include <chip.h>
#include <fw_ram.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace core_test {
namespace {

// Holds the log text of the current run only: run clears it before the run and copies it into the
// result afterwards.
std::string captured;
const std::function<void()>* current_body = nullptr;
RunOptions current_options;

void capture(const uint8_t* data, size_t size, void* context) {
    (void)context;
    captured.append(reinterpret_cast<const char*>(data), size);
}

int32_t body_thread(void* context) {
    (void)context;
    (*current_body)();
    // Stopping the virtual CPU here is what makes a body that returns end the run with
    // VcpuStopCondition instead of running on to the time limit.
    vcpu_request_stop(VcpuStopCondition);
    return 0;
}

int32_t init_thread(void* context) {
    (void)context;
    if (current_options.init) current_options.init();
    MivoThread* thread = mivo_thread_alloc_ex(current_options.thread_name, current_options.stack_size,
                                              body_thread, nullptr);
    mivo_thread_start(thread);
    mivo_background();
}

void entry() {
    vantrel_fw_ram_reset();
    mivo_init();
    // The handler is added before the board steps and threads run, so their log output reaches
    // `captured`.
    mivo_log_add_handler(MivoLogHandler{capture, nullptr});
    current_options.early();
    MivoThread* init = mivo_thread_alloc_ex("Init", 4096, init_thread, nullptr);
    mivo_thread_set_priority(init, MivoThreadPriorityInit);
    mivo_thread_start(init);
    mivo_run();
    // Reached only if mivo_run returns, which turns that into a crash and a halted run.
    mivo_crash("Kernel is Dead");
}

}  // namespace

// Unless the caller has a chip open, one chip per process on a scratch state
// folder; every run is a reset of it.
void open_chip() {
    // A chip the caller opened is kept as it is, with its own configuration.
    if (vantrel_chip::chip_is_open()) return;
    char folder[] = "/tmp/core_test_XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    vantrel_chip::ChipConfig config;
    config.state_dir = folder;
    std::string error;
    if (!vantrel_chip::chip_open(config, &error)) std::abort();
    // Static so that the atexit lambda, which cannot capture, can find the folder to remove.
    static std::string state_dir;
    state_dir = folder;
    std::atexit([] {
        std::string ignored;
        vantrel_chip::chip_close(false, &ignored);
        std::error_code ec;
        std::filesystem::remove_all(state_dir, ec);
    });
}

RunResult run(const std::function<void()>& body, const RunOptions& options) {
    open_chip();
    vantrel_chip::chip_reset(options.reset);
    vantrel_chip::chip_install();
    captured.clear();
    current_body = &body;
    // The options are copied, but the body is only pointed at; that is enough because vcpu_run
    // returns only after the run is over.
    current_options = options;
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

std::string crash_reason(const std::string& log) {
    const std::string report = crash_report(log);
    // "\r\n\033[0;31m[CRASH][<thread>] <reason>\r\n"
    const size_t thread = report.find("][");
    // The thread name lies between "][" and the next "] ". For "\r\n\033[0;31m[CRASH][Gui]
    // mivo_check failed\r\n\tr0 : …" the result is "mivo_check failed".
    const size_t open = thread == std::string::npos ? std::string::npos : report.find("] ", thread + 2);
    if (open == std::string::npos) return std::string();
    const size_t end = report.find("\r\n", open);
    // Without a following CRLF, the reason runs to the end of the report.
    return report.substr(open + 2, end == std::string::npos ? std::string::npos : end - open - 2);
}

}  // namespace core_test
