// Small harness for kernel tests: run a machine whose entry is a lambda, make
// tasks from lambdas, raise interrupts through a tiny interrupt controller,
// and catch kernel assertions as a halted run.
#pragma once

#include "../run_result.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "queue.h"
#include "semphr.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"
#include "vcpu.h"
#include "vkernel.h"

namespace kt {

using vantrel_test::RunResult;

// Runs one machine; `setup` runs as the entry (thread mode, no task) and the
// harness starts the scheduler after it. A test body ends with finish(); a run
// that stopped any other way fails unless the caller reads the reason.
RunResult run(std::function<void()> setup, uint64_t stop_at_ns = 0, bool start_scheduler = true);

// A task whose body is a lambda. The body may return: the task then deletes
// itself. Memory lives until the next run() starts.
struct TaskMem {
    StaticTask_t tcb;
    StackType_t stack[8192];
    std::function<void()> body;
};
TaskHandle_t spawn(const char* name, UBaseType_t priority, std::function<void()> body);
StaticTask_t* last_task_buffer();

// The body's normal end: stops the run with VcpuStopCondition (from a task;
// does not return).
[[noreturn]] void finish();

// Spins in virtual time, as a driver polling a register would.
void busy_ns(uint64_t ns);

// A trivial interrupt controller: 32 lines, each with a priority, an enable,
// a pending bit and a handler.
struct TestIrq {
    bool pending[32] = {};
    bool enabled[32] = {};
    int priority[32] = {};
    std::function<void()> handler[32];
    void install();
    void setup(int line, int prio, std::function<void()> fn) {
        priority[line] = prio;
        enabled[line] = true;
        handler[line] = std::move(fn);
    }
    void raise(int line) {
        pending[line] = true;
        vcpu_irq_kick();
    }
};
TestIrq& irq();

// Assertion capture: while armed, a kernel assertion records its place and
// halts the machine instead of aborting the process.
struct AssertCatch {
    bool armed = false;
    int count = 0;
    std::string where;
};
AssertCatch& asserts();

// Ordered log of what the tasks did, for checking interleavings.
std::vector<std::string>& log();
void note(const std::string& what);

size_t host_thread_count();  // from /proc/self/task

}  // namespace kt
