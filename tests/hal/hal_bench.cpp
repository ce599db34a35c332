// Host cost of the board support: calendar conversions, and how much wall
// time a bulk transmit on the coprocessor port takes on the virtual board
// (the Kermit upload path pushes megabytes through it).
#include <benchmark/benchmark.h>
#include <datetime/datetime.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal.h>

#include <vector>

#include "hal_machine.h"

namespace {

void BM_TimestampToDateTime(benchmark::State& state) {
    time_t ts = 1767225600;
    for (auto _ : state) {
        DateTime dt = datetime_timestamp_to_datetime(ts);
        benchmark::DoNotOptimize(dt);
        ts += 86399;
    }
}
BENCHMARK(BM_TimestampToDateTime);

void BM_DateTimeToTimestamp(benchmark::State& state) {
    DateTime dt = datetime_timestamp_to_datetime(1767225600);
    for (auto _ : state) {
        benchmark::DoNotOptimize(datetime_datetime_to_timestamp(&dt));
        dt.dayofmonth = static_cast<uint8_t>(dt.dayofmonth % 28 + 1);
    }
}
BENCHMARK(BM_DateTimeToTimestamp);

class NullPeer : public vantrel_chip::SerialPeer {
public:
    void on_frame(int, const vantrel_chip::SerialFrame&) override { frames++; }
    size_t frames = 0;
};

// One boot plus `range(0)` bytes sent at 921600 baud; reports virtual seconds
// of wire time per wall second.
void BM_SerialTransmit921600(benchmark::State& state) {
    hal_test::ChipSession session;
    NullPeer peer;
    vantrel_chip::chip_serial_attach(1, &peer);
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(size, 0x5A);
    uint64_t virtual_ns = 0;
    for (auto _ : state) {
        hal_test::run([&] {
            MivoHalSerialHandle* handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
            mivo_hal_serial_init(handle, 921600);
            const uint64_t start = vcpu_time_ns();
            mivo_hal_serial_tx(handle, data.data(), data.size(), MivoWaitForever);
            virtual_ns += vcpu_time_ns() - start;
            mivo_hal_serial_control_release(handle);
        });
    }
    vantrel_chip::chip_serial_attach(1, nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["virtual_s"] = benchmark::Counter(static_cast<double>(virtual_ns) / 1e9, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SerialTransmit921600)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
