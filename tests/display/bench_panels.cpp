// Both display services in an image after storage and power, against the
// panel models, the whole scan modelled:
//  - an idle front panel: one static frame, then 10 virtual seconds in which
//    nothing is drawn; the figure is the process's CPU time per virtual second
//    of that stretch (the scan runs 2,315 cycles of 24 lines a second);
//  - animated panels (the front, the back, both): a new frame on each every
//    40 ms for 10 virtual seconds; the figure is virtual seconds per CPU
//    second.
//
//     cmake --build build --target bench_panels && build/bin/bench_panels
#include <benchmark/benchmark.h>

#include <applications.h>
#include <back_display/back_display.h>
#include <front_display/front_display.h>
#include <led_matrix.h>
#include <machine.h>
#include <mivo/core.h>
#include <power/power.h>
#include <ssd1320.h>
#include <storage/storage_service.h>
#include <vantrel_boot.h>
#include <vcpu.h>

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

std::function<void()> g_scenario;

int32_t bench_client(void*) {
    if (g_scenario) g_scenario();
    MIVO_LOG_I("BenchClient", "Scenario done");
    for (;;) mivo_delay_ms(1000);
}

}  // namespace

extern "C" {
const VantrelInternalApplication VANTREL_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, VantrelInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, VantrelInternalApplicationFlagDefault},
    {back_display_srv, "BackDisplaySrv", "back_display", 4096, VantrelInternalApplicationFlagDefault},
    {front_display_srv, "FrontDisplaySrv", "front_display", 4096, VantrelInternalApplicationFlagDefault},
    {bench_client, "BenchClient", "bench_client", 4096, VantrelInternalApplicationFlagDefault},
};
const size_t VANTREL_SERVICES_COUNT = sizeof(VANTREL_SERVICES) / sizeof(VANTREL_SERVICES[0]);
const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[] = {{nullptr, 0}};
const size_t VANTREL_ON_SYSTEM_START_COUNT = 0;
}

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kRunMs = 10000;

// CPU time of the whole process (the board runs on threads of its own):
// unlike wall time it does not grow when other work shares the cores.
double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Stretch {
    double cpu_s = 0;
    uint64_t virtual_ns = 0;
};

bool run_image(const std::function<void()>& scenario) {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-bench-panels-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    vantrel_devices::LedMatrix front;
    vantrel_devices::Ssd1320 back;
    vantrel_sim::MachineOptions options;
    options.state_dir = (dir / "state").string();
    options.echo_log = false;
    options.front_panel = &front;
    options.back_panel = &back;
    options.stop_after_line = "Scenario done";
    options.stop_after_line_ms = 0;
    options.stop_at_ms = 60000;
    g_scenario = scenario;
    const auto r = vantrel_sim::machine_run(options, Reset_Handler);
    fs::remove_all(dir);
    return r.log.find("Scenario done") != std::string::npos;
}

std::vector<uint8_t> front_frame(unsigned seed) {
    std::vector<uint8_t> f(FRONT_DISPLAY_FRAME_SIZE);
    for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint8_t>(i * 7 + seed * 13);
    return f;
}

void BM_IdleFrontPanel(benchmark::State& state) {
    for (auto _ : state) {
        Stretch idle;
        const bool ok = run_image([&] {
            auto* front = static_cast<FrontDisplaySrv*>(mivo_record_open(RECORD_FRONT_DISPLAY));
            const auto frame = front_frame(1);
            front_display_draw(front, frame.data());
            mivo_delay_ms(100);  // the start-up uploads and the frame are out
            const double cpu = process_cpu_s();
            const uint64_t t = vcpu_time_ns();
            mivo_delay_ms(kRunMs);
            idle.cpu_s = process_cpu_s() - cpu;
            idle.virtual_ns = vcpu_time_ns() - t;
        });
        if (!ok || idle.virtual_ns == 0) {
            state.SkipWithError("the scenario did not finish");
            return;
        }
        const double virtual_s = static_cast<double>(idle.virtual_ns) / 1e9;
        state.counters["cpu_ms_per_virtual_s"] = 1000.0 * idle.cpu_s / virtual_s;
        state.counters["core_percent"] = 100.0 * idle.cpu_s / virtual_s;
    }
}

// Which panels get a new frame every 40 ms: bit 0 the front, bit 1 the back.
void run_animated(benchmark::State& state, unsigned panels) {
    for (auto _ : state) {
        Stretch run;
        uint32_t frames = 0;
        const bool ok = run_image([&] {
            auto* front = static_cast<FrontDisplaySrv*>(mivo_record_open(RECORD_FRONT_DISPLAY));
            auto* back = static_cast<BackDisplaySrv*>(mivo_record_open(RECORD_BACK_DISPLAY));
            std::vector<uint8_t> back_frame(BACK_DISPLAY_L8_BYTES);
            const double cpu = process_cpu_s();
            const uint64_t t = vcpu_time_ns();
            for (uint32_t ms = 0; ms < kRunMs; ms += 40, frames++) {
                if (panels & 1U) {
                    const auto f = front_frame(frames);
                    front_display_draw(front, f.data());
                }
                if (panels & 2U) {
                    for (size_t i = 0; i < back_frame.size(); i++)
                        back_frame[i] = static_cast<uint8_t>(i + frames * 16);
                    back_display_draw(back, back_frame.data());
                }
                mivo_delay_ms(40);
            }
            run.cpu_s = process_cpu_s() - cpu;
            run.virtual_ns = vcpu_time_ns() - t;
        });
        if (!ok || run.virtual_ns == 0) {
            state.SkipWithError("the scenario did not finish");
            return;
        }
        const double virtual_s = static_cast<double>(run.virtual_ns) / 1e9;
        state.counters["virtual_per_cpu"] = virtual_s / run.cpu_s;
        state.counters["frames"] = frames;
    }
}

void BM_FrontPanelAnimated(benchmark::State& state) { run_animated(state, 1); }
void BM_BackPanelAnimated(benchmark::State& state) { run_animated(state, 2); }
void BM_BothPanelsAnimated(benchmark::State& state) { run_animated(state, 3); }

BENCHMARK(BM_IdleFrontPanel)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FrontPanelAnimated)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BackPanelAnimated)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BothPanelsAnimated)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
