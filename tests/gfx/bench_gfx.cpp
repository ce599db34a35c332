// Full redraws of the install screen and of the gradient/rounded-fill scene on
// both displays (160 x 80 L8 and 72 x 16 RGB888). Instructions per frame: run a
// *Frames benchmark under callgrind at 0 and at 100 frames and divide the
// difference by 100, e.g.
//   valgrind --tool=callgrind build/bin/bench_gfx --benchmark_filter='^BM_Frames/100$'
//   valgrind --tool=callgrind build/bin/bench_gfx --benchmark_filter='^BM_Frames/0$'
#include <benchmark/benchmark.h>

#include "gfx_harness.h"
#include "scenes.h"

namespace {

struct Fixture {
    gfx::LibScope lib;
    gfx::TestDisplay back, front;
    gfx::InstallScreen screen;
    Fixture() {
        back.create(160, 80, LV_COLOR_FORMAT_L8);
        front.create(72, 16, LV_COLOR_FORMAT_RGB888);
        screen = gfx::build_install_screen(back.screen(), front.screen());
        gfx::set_install_progress(screen, 34, "Writing firmware");
        back.refresh();
        front.refresh();
    }
};

void BM_FullRedrawBack(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) f.back.refresh_all();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullRedrawBack);

void BM_FullRedrawFront(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) f.front.refresh_all();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullRedrawFront);

// A progress step as the updater makes it: new texts and bar values, then the
// refresh timer redraws what changed.
void BM_ProgressStep(benchmark::State& state) {
    Fixture f;
    unsigned p = 0;
    for (auto _ : state) {
        p = (p + 1) % 101;
        gfx::set_install_progress(f.screen, p, p % 2 ? "Writing firmware" : "Verifying");
        f.back.refresh();
        f.front.refresh();
    }
}
BENCHMARK(BM_ProgressStep);

// Fixed number of full frames on both displays, for instruction counting.
void BM_Frames(benchmark::State& state) {
    for (auto _ : state) {
        Fixture f;
        for (int64_t i = 0; i < state.range(0); ++i) {
            f.back.refresh_all();
            f.front.refresh_all();
        }
    }
}
BENCHMARK(BM_Frames)->Arg(0)->Arg(100)->Iterations(1);

// The gradient and rounded-fill scene on both displays.
struct FillsFixture {
    gfx::LibScope lib;
    gfx::TestDisplay back, front;
    FillsFixture() {
        back.create(160, 80, LV_COLOR_FORMAT_L8);
        front.create(72, 16, LV_COLOR_FORMAT_RGB888);
        gfx::build_fills_scene(back.screen(), false);
        gfx::build_fills_scene(front.screen(), true);
        back.refresh();
        front.refresh();
    }
};

void BM_FillsFullRedraw(benchmark::State& state) {
    FillsFixture f;
    for (auto _ : state) {
        f.back.refresh_all();
        f.front.refresh_all();
    }
}
BENCHMARK(BM_FillsFullRedraw);

// Fixed number of full frames of the fills scene, for instruction counting.
void BM_FillsFrames(benchmark::State& state) {
    for (auto _ : state) {
        FillsFixture f;
        for (int64_t i = 0; i < state.range(0); ++i) {
            f.back.refresh_all();
            f.front.refresh_all();
        }
    }
}
BENCHMARK(BM_FillsFrames)->Arg(0)->Arg(100)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
