// Allocator and event-loop dispatch figures. Each benchmark runs inside one
// machine run on the virtual board; host time is measured, virtual time is
// not involved (pure computation costs none).
#include <benchmark/benchmark.h>
#include <mivo/core.h>

#include "core_machine.h"

namespace {

void BM_HeapMallocFreeMix(benchmark::State& state) {
    core_test::run([&state] {
        void* slots[64] = {};
        uint32_t seed = 12345;
        for (auto _ : state) {
            seed = seed * 1103515245u + 12345u;
            const unsigned slot = (seed >> 8) % 64;
            if (slots[slot]) {
                mivo_fw_free(slots[slot]);
                slots[slot] = nullptr;
            } else {
                slots[slot] = mivo_fw_malloc(16 + (seed >> 16) % 512);
            }
        }
        for (void* p : slots) mivo_fw_free(p);
    });
}
BENCHMARK(BM_HeapMallocFreeMix);

struct Dispatch {
    MivoEventLoop* loop;
    MivoMessageQueue* queue;
    benchmark::State* state;
};

void on_message(MivoEventLoopObject* object, void* context) {
    auto* d = static_cast<Dispatch*>(context);
    uint32_t value;
    mivo_message_queue_get((MivoMessageQueue*)object, &value, 0);
    // Next message, or the end of the measurement.
    if (d->state->KeepRunning()) {
        mivo_message_queue_put(d->queue, &value, 0);
    } else {
        mivo_event_loop_stop(d->loop);
    }
}

void BM_EventLoopQueueDispatch(benchmark::State& state) {
    core_test::run([&state] {
        Dispatch d;
        d.loop = mivo_event_loop_alloc();
        d.queue = mivo_message_queue_alloc(8, sizeof(uint32_t));
        d.state = &state;
        mivo_event_loop_subscribe_message_queue(d.loop, d.queue, MivoEventLoopEventIn, on_message, &d);
        uint32_t value = 0;
        mivo_message_queue_put(d.queue, &value, 0);
        mivo_event_loop_run(d.loop);
        mivo_event_loop_unsubscribe(d.loop, d.queue);
        mivo_event_loop_free(d.loop);
    });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLoopQueueDispatch);

}  // namespace

BENCHMARK_MAIN();
