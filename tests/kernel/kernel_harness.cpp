/*
 * Runs one virtual-CPU machine per test. run() clears the per-run globals (tasks, log, assertion
 * capture, interrupt lines), installs TestIrq as the interrupt controller and calls vcpu_run with
 * entry, which runs the caller's setup and then, unless told not to, starts the scheduler. spawn
 * keeps each task's control block, stack and body in g_tasks until the next run() clears them. The
 * three irq_ callbacks expose the 32 TestIrq lines to the vcpu as exceptions 16 to 47. A run
 * counts as finished only if finish() set g_finished and the stop reason is VcpuStopCondition.
 */
#include "kernel_harness.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace kt {
namespace {

std::function<void()> g_setup;
bool g_start_scheduler = true;
bool g_finished = false;
std::vector<std::unique_ptr<TaskMem>> g_tasks;
std::vector<std::string> g_log;
AssertCatch g_asserts;
TestIrq g_irq;

void entry() {
    g_setup();
    if (g_start_scheduler) vTaskStartScheduler();
}

void task_body(void* arg) {
    static_cast<TaskMem*>(arg)->body();
    vTaskDelete(nullptr);
}

int irq_next(void* ctx, int threshold) {
    auto* c = static_cast<TestIrq*>(ctx);
    int best = -1;
    for (int i = 0; i < 32; i++) {
        if (c->pending[i] && c->enabled[i] && c->priority[i] < threshold &&
            (best < 0 || c->priority[i] < c->priority[best]))
            best = i;
    }
    return best < 0 ? -1 : 16 + best;
}

int irq_priority(void* ctx, int exception) {
    return static_cast<TestIrq*>(ctx)->priority[exception - 16];
}

void irq_run(void* ctx, int exception) {
    auto* c = static_cast<TestIrq*>(ctx);
    // Pending is cleared before the handler runs, so a handler may raise its own line again.
    c->pending[exception - 16] = false;
    if (c->handler[exception - 16]) c->handler[exception - 16]();
}

const VcpuIrqController kController = {irq_next, irq_priority, irq_run};

}  // namespace

RunResult run(std::function<void()> setup, uint64_t stop_at_ns, bool start_scheduler) {
    g_tasks.clear();
    g_log.clear();
    g_asserts = AssertCatch{};
    g_irq = TestIrq{};
    // The fresh TestIrq must be reinstalled because the controller holds a pointer to g_irq as its
    // context.
    g_irq.install();
    g_setup = std::move(setup);
    g_start_scheduler = start_scheduler;
    g_finished = false;
    VcpuRunConfig cfg{};
    cfg.entry = entry;
    cfg.stop_at_ns = stop_at_ns;
    VcpuStopReason reason = vcpu_run(&cfg);
    // The reason is returned as is; the flag is true only when finish() caused a condition stop.
    return RunResult(reason, g_finished && reason == VcpuStopCondition);
}

TaskHandle_t spawn(const char* name, UBaseType_t priority, std::function<void()> body) {
    g_tasks.push_back(std::make_unique<TaskMem>());
    TaskMem* m = g_tasks.back().get();
    m->body = std::move(body);
    // The depth passed is the stack array's length in words (8192), and the TaskMem is the task's
    // argument for task_body.
    return xTaskCreateStatic(task_body, name, sizeof m->stack / sizeof m->stack[0], m, priority, m->stack,
                             &m->tcb);
}

StaticTask_t* last_task_buffer() {
    return &g_tasks.back()->tcb;
}

void finish() {
    g_finished = true;
    vcpu_request_stop(VcpuStopCondition);
    std::abort();  // not reached: the stop never returns on the CPU
}

// Charges in slices of at most 1000 ns, plus the remainder: 2500 ns becomes 1000, 1000 and 500.
void busy_ns(uint64_t ns) {
    while (ns >= 1000) {
        vcpu_charge_ns(1000);
        ns -= 1000;
    }
    if (ns) vcpu_charge_ns((uint32_t)ns);
}

void TestIrq::install() {
    vcpu_set_irq_controller(&kController, this);
}
TestIrq& irq() {
    return g_irq;
}
AssertCatch& asserts() {
    return g_asserts;
}
std::vector<std::string>& log() {
    return g_log;
}
void note(const std::string& what) {
    g_log.push_back(what);
}

size_t host_thread_count() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            // Counts every entry except those starting with a dot, one per thread of this process.
            if (e->d_name[0] != '.') n++;
        }
        closedir(d);
    }
    return n;
}

}  // namespace kt

extern "C" void vAssertCalled(const char* file, int line) {
    auto& a = kt::asserts();
    a.count++;
    a.where = std::string(file) + ":" + std::to_string(line);
    // Only an armed assertion inside a running machine requests a halt, before the print and
    // abort; the count and place are recorded in every case.
    if (a.armed && vcpu_is_running()) vcpu_request_stop(VcpuStopHalt);
    std::fprintf(stderr, "unexpected kernel assertion at %s:%d\n", file, line);
    std::abort();
}
