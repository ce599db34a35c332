// Programming 2 MiB (256 pages of 8 KiB) through the flash driver on the
// virtual board: virtual time against the datasheet's sum of page erase and
// burst programming times, and the host time it takes to simulate.
#include <benchmark/benchmark.h>
#include <mivo_hal/mivo_hal.h>

#include <cstdio>
#include <vector>

#include "hal_machine.h"

namespace {

constexpr uint32_t kPages = 256;
constexpr uint32_t kPage = 8192;

void BM_Program2MiB(benchmark::State& state) {
    std::vector<uint8_t> data(kPage);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + 1);
    double virtual_s = 0;
    for (auto _ : state) {
        hal_test::ChipSession session;
        uint64_t took = 0;
        const auto result = hal_test::run([&] {
            const uint64_t start = vcpu_time_ns();
            for (uint32_t page = 0; page < kPages; page++)
                mivo_hal_flash_program_page(static_cast<uint8_t>(page), data.data(), kPage);
            took = vcpu_time_ns() - start;
        });
        if (result.reason != VcpuStopCondition) state.SkipWithError("the run did not finish");
        virtual_s = took / 1e9;
    }
    // Page erase 1.5 ms + 64 bursts of 338 us per page.
    const double datasheet_s = kPages * (1.5e-3 + 64 * 338e-6);
    state.counters["virtual_s"] = virtual_s;
    state.counters["datasheet_s"] = datasheet_s;
    state.counters["virtual_over_datasheet"] = virtual_s / datasheet_s;
}
BENCHMARK(BM_Program2MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
