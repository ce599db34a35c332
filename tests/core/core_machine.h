// Runs the core runtime on the virtual board for one test: power-on, core
// start-up, an "Init" thread that reaps finished threads, and the test body
// in a thread of its own. The log is captured through a log handler.
#pragma once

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
};

// Runs `body` on a MivoThread; the run ends when the body returns (stop
// condition), on a crash (halt) or at the time limit.
RunResult run(const std::function<void()>& body, const RunOptions& options = {});

// Text of a crash report (from the red marker on) inside a log, or "".
std::string crash_report(const std::string& log);

}  // namespace core_test
