// Kernel figures: the cost of a queue round trip between two tasks (two
// context switches on host threads) and of a register-access charge.
#include <benchmark/benchmark.h>

#include "FreeRTOS.h"
#include "queue.h"
#include "task.h"
#include "vcpu.h"

namespace {

// Each vcpu_run performs this many ping-pong exchanges, and the round_trip counter divides the
// elapsed time by iterations times this count.
constexpr int kRoundTrips = 20000;

StaticQueue_t g_ping_mem, g_pong_mem;
uint8_t g_ping_storage[sizeof(int)], g_pong_storage[sizeof(int)];
QueueHandle_t g_ping, g_pong;
StaticTask_t g_tcb[2];
StackType_t g_stack[2][256];

// At priority 5, pinger outranks ponger at 4. Each send makes ponger ready, but ponger only runs
// once pinger blocks on g_pong. When the loop ends, pinger requests a stop, so vcpu_run returns
// for the next benchmark iteration.
void pinger(void*) {
    for (int i = 0; i < kRoundTrips; i++) {
        int v = i;
        xQueueSend(g_ping, &v, portMAX_DELAY);
        xQueueReceive(g_pong, &v, portMAX_DELAY);
    }
    vcpu_request_stop(VcpuStopCondition);
}

// ponger never returns; the run ends through pinger's stop request.
void ponger(void*) {
    for (;;) {
        int v;
        xQueueReceive(g_ping, &v, portMAX_DELAY);
        xQueueSend(g_pong, &v, portMAX_DELAY);
    }
}

void entry() {
    // Both queues hold a single int, so every exchange blocks and wakes each task once.
    g_ping = xQueueCreateStatic(1, sizeof(int), g_ping_storage, &g_ping_mem);
    g_pong = xQueueCreateStatic(1, sizeof(int), g_pong_storage, &g_pong_mem);
    xTaskCreateStatic(pinger, "ping", 256, nullptr, 5, g_stack[0], &g_tcb[0]);
    xTaskCreateStatic(ponger, "pong", 256, nullptr, 4, g_stack[1], &g_tcb[1]);
    vTaskStartScheduler();
}

void BM_QueuePingPong(benchmark::State& state) {
    VcpuRunConfig cfg{};
    cfg.entry = entry;
    for (auto _ : state) vcpu_run(&cfg);
    // kIsRate divides by the elapsed real time and kInvert flips the rate, giving time per round
    // trip.
    state.counters["round_trip"] = benchmark::Counter(
        (double)state.iterations() * kRoundTrips, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueuePingPong)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// The fast path every modelled register access takes.
void BM_ChargeNs(benchmark::State& state) {
    // These charges run outside vcpu_run, between two vcpu_reset_bare calls.
    vcpu_reset_bare();
    for (auto _ : state) vcpu_charge_ns(10);
    vcpu_reset_bare();
}
BENCHMARK(BM_ChargeNs);

}  // namespace

BENCHMARK_MAIN();
