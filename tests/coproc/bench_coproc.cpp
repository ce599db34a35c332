// A 2 MiB firmware image through the whole dialog at 921600 baud against the
// Si917 model: the upload's virtual time against its wire time (every byte
// both ways at 10 bits), and virtual seconds per wall second.
//
//     cmake --build build --target bench_coproc && build/bin/bench_coproc
#include <benchmark/benchmark.h>

#include <mivo/core.h>
#include <si917.h>
#include <sl_updater/sl_updater.h>

#include <chrono>
#include <stdexcept>

#include "coproc_board.h"

namespace {

namespace vd = vantrel_devices;

// Stands between USART2 and the model and counts what the firmware sends.
class CountingWire : public vantrel_chip::SerialPeer {
public:
    explicit CountingWire(vantrel_chip::SerialPeer* next) : next_(next) {}
    void on_frame(int port, const vantrel_chip::SerialFrame& frame) override {
        if (first_mark_ns == 0 && (frame.data & 0xFF) == 0x01) {
            first_mark_ns = frame.start_ns;
            first_mark_wall = std::chrono::steady_clock::now();
        }
        last_wall = std::chrono::steady_clock::now();
        frames.push_back(frame.end_ns);
        next_->on_frame(port, frame);
    }
    std::vector<uint64_t> frames;
    uint64_t first_mark_ns = 0;  // start of the Send-Init
    std::chrono::steady_clock::time_point first_mark_wall, last_wall;

private:
    vantrel_chip::SerialPeer* next_;
};

void BM_FirmwareImage2MiB(benchmark::State& state) {
    for (auto _ : state) {
        coproc_test::Board board;
        const coproc_test::Bytes image = coproc_test::random_bytes(2 << 20, 61);
        board.put("/ext/si917/firmware.rps", image);
        vd::Si917Config config;
        config.state_dir = board.dir() + "/si917";
        vd::Si917 model(config);
        std::string error;
        if (!model.load(&error)) throw std::runtime_error(error);
        model.attach();
        CountingWire wire(&model);
        vantrel_chip::chip_serial_attach(1, &wire);

        bool ok = false;
        const auto wall_start = std::chrono::steady_clock::now();
        const auto run = board.run([&] { ok = sl_updater_install_image("/ext/si917/firmware.rps", false, nullptr, nullptr); });
        const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        model.detach();
        if (run.reason != VcpuStopCondition || !ok || model.image(vd::Si917Image::Firmware) != image) {
            state.SkipWithError("install failed");
            return;
        }

        // From the Send-Init's first bit to the receiver's last acknowledgement.
        const auto& session = model.sessions().back();
        const uint64_t begin_ns = wire.first_mark_ns;
        const uint64_t end_ns = session.transfer_end_ns;
        const double upload_s = static_cast<double>(end_ns - begin_ns) / 1e9;
        size_t sent = 0;
        for (uint64_t frame_end : wire.frames) sent += frame_end >= begin_ns && frame_end <= end_ns;
        // The receiver's answers: 19 bytes for the Send-Init, 6 for every other packet.
        const size_t answered = 19 + 6 * static_cast<size_t>(session.kermit_packets - 1);
        const double wire_s = static_cast<double>(sent + answered) * 10.0 / 921600.0;
        const double run_s = static_cast<double>(session.verdict_ns) / 1e9;  // power-on to the verdict

        state.counters["upload_virtual_s"] = upload_s;
        state.counters["upload_wire_s"] = wire_s;
        state.counters["upload_over_wire_pct"] = (upload_s / wire_s - 1.0) * 100.0;
        state.counters["kermit_overhead_pct"] =
            (static_cast<double>(sent) / static_cast<double>(image.size()) - 1.0) * 100.0;
        state.counters["run_virtual_s"] = run_s;
        state.counters["virtual_per_wall"] = run_s / wall_s;
        state.counters["upload_virtual_per_wall"] =
            upload_s / std::chrono::duration<double>(wire.last_wall - wire.first_mark_wall).count();
    }
}
BENCHMARK(BM_FirmwareImage2MiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
