// The back display service on the virtual board against the SSD1320 model:
// virtual seconds per wall second for 10 virtual seconds of a static picture
// (the panel's FR pulse wakes the service every 10 ms, nothing is sent) and
// of a 25-frames-a-second animation (each frame packed, 6400 bytes over SPI1
// into the model, a picture taken at each FR pulse).
//
//     cmake --build build --target bench_back_display && build/bin/bench_back_display
#include <benchmark/benchmark.h>

#include <back_display/back_display.h>
#include <mivo/core.h>

#include <time.h>

#include <chrono>
#include <vector>

#include "hal_machine.h"
#include "ssd1320.h"

namespace {

constexpr uint32_t kRunMs = 10000;

// CPU time of the whole process (the virtual board runs on threads of its
// own): unlike wall time it does not grow when other work shares the cores.
double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void run_panel(benchmark::State& state, uint32_t frame_every_ms) {
    for (auto _ : state) {
        hal_test::ChipSession session;
        vantrel_devices::Ssd1320 panel;
        panel.attach();
        std::vector<uint8_t> frame(BACK_DISPLAY_L8_BYTES);
        uint32_t frames = 0;
        uint64_t start_ns = 0, end_ns = 0, pulses = 0;
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_s();
        auto result = hal_test::run([&] {
            MivoThread* t = mivo_thread_alloc_service("BackDisplaySrv", 4096, back_display_srv, nullptr);
            mivo_thread_start(t);
            auto* back = static_cast<BackDisplaySrv*>(mivo_record_open(RECORD_BACK_DISPLAY));
            start_ns = vcpu_time_ns();
            const uint64_t pulses_at_start = panel.fr_pulses();
            back_display_draw(back, frame.data());
            for (uint32_t ms = 0; ms < kRunMs; ms += frame_every_ms == 0 ? kRunMs : frame_every_ms) {
                if (frame_every_ms != 0) {
                    for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i + frames * 16);
                    back_display_draw(back, frame.data());
                    frames++;
                }
                mivo_delay_ms(frame_every_ms == 0 ? kRunMs : frame_every_ms);
            }
            end_ns = vcpu_time_ns();
            pulses = panel.fr_pulses() - pulses_at_start;
        });
        const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        const double cpu_s = process_cpu_s() - cpu_start;
        panel.detach();
        if (result.reason != VcpuStopCondition) {
            state.SkipWithError("the run did not end normally");
            return;
        }
        const double virtual_s = static_cast<double>(end_ns - start_ns) / 1e9;
        state.counters["virtual_s"] = virtual_s;
        // From power-on: the boot is part of the run.
        state.counters["virtual_per_wall"] = static_cast<double>(end_ns) / 1e9 / wall_s;
        state.counters["virtual_per_cpu"] = static_cast<double>(end_ns) / 1e9 / cpu_s;
        state.counters["fr_pulses"] = static_cast<double>(pulses);
        state.counters["frames_drawn"] = frames;
    }
}

void BM_BackPanelStaticPicture(benchmark::State& state) { run_panel(state, 0); }
void BM_BackPanelAnimation25fps(benchmark::State& state) { run_panel(state, 40); }

BENCHMARK(BM_BackPanelStaticPicture)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BackPanelAnimation25fps)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
