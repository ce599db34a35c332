// Runs the core runtime on the virtual board for one test: power-on, core
// start-up, an "Init" thread that reaps finished threads, and the test body
// in a thread of its own. The log is captured through a log handler.
#pragma once

#include <chip.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <vcpu.h>

#include <functional>
#include <string>

namespace core_test {

struct RunResult {
    VcpuStopReason reason;
    std::string log;
};

struct RunOptions {
    const char* thread_name = "Test";
    uint32_t stack_size = 8192;
    uint64_t limit_ns = 3600ull * 1000000000ull;  // virtual time
    vantrel_chip::ResetKind reset = vantrel_chip::ResetKind::PowerOn;
    // Board steps: `early` in main right after core start-up (at least the
    // cycle counter behind short delays), `init` on the "Init" thread before
    // the body starts.
    void (*early)(void) = mivo_hal_cortex_init_early;
    void (*init)(void) = nullptr;
};

// Runs `body` on a MivoThread; the run ends when the body returns (stop
// condition), on a crash (halt) or at the time limit.
// Opens the process's chip on a scratch state folder unless one is open.
void open_chip();

RunResult run(const std::function<void()>& body, const RunOptions& options = {});

// Text of a crash report (from the red marker on) inside a log, or "".
std::string crash_report(const std::string& log);

// The reason line of the crash report in a log ("mivo_check failed", "Fatal
// Error", ...) without the thread name, or "" when there is no report.
std::string crash_reason(const std::string& log);

}  // namespace core_test
