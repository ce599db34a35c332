// The Si917 model's cost: the Kermit receiver alone (bytes per second), and
// a 2 MiB image installed on the virtual board at 921600 baud by the test
// host (virtual seconds per wall second; the transfer's virtual time against
// its wire time, bytes x 10 bits / line rate).
#include <benchmark/benchmark.h>

#include "hal_machine.h"
#include "kermit_receiver.h"
#include "si917.h"
#include "si917_host.h"

namespace {

void BM_ReceiverTakesATransfer(benchmark::State& state) {
    // The image and its packet stream are built once, outside the timed loop. Each iteration gives
    // a new receiver the whole stream in one feed.
    const kermit_test::Bytes file = si917_test::test_image(2u << 20, 1);
    kermit_test::Bytes stream;
    for (const auto& p : kermit_test::transfer(file)) stream.insert(stream.end(), p.begin(), p.end());
    for (auto _ : state) {
        vantrel_devices::KermitReceiver rx;
        std::vector<uint8_t> out;
        rx.feed(stream.data(), stream.size(), &out);
        if (rx.state() != vantrel_devices::KermitReceiver::State::Done) state.SkipWithError("transfer refused");
        benchmark::DoNotOptimize(out.data());
    }
    // The rate counts the encoded stream, including prefixes and packet framing, not the file
    // size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReceiverTakesATransfer)->Unit(benchmark::kMillisecond);

void BM_Install2MiBAt921600(benchmark::State& state) {
    hal_test::ChipSession session;
    vantrel_devices::Si917Config config;
    // The model's install time is set to zero.
    config.install_ns = 0;
    vantrel_devices::Si917 model(config);
    model.attach();
    si917_test::Plan plan;
    plan.file = si917_test::test_image(2u << 20, 2);
    si917_test::Attempt a;
    uint64_t virtual_ns = 0;
    for (auto _ : state) {
        // Each iteration powers the model on again and runs one full install inside the virtual
        // machine. Virtual time is summed over all iterations.
        model.power_on();
        const auto result = hal_test::run([&] {
            si917_test::Host host;
            host.open(115200);
            a = si917_test::attempt(host, plan);
            host.close();
        });
        virtual_ns += vcpu_time_ns();
        if (result.reason != VcpuStopCondition || a.trace.find("verdict:Successful") == std::string::npos)
            state.SkipWithError(a.trace.c_str());
    }
    model.detach();
    // The wire time takes the last attempt's Kermit bytes at 10 bits each, divided by the constant
    // 919540.
    const double wire_s = static_cast<double>(a.kermit_bytes) * 10 / 919540.0;
    const double kermit_s = static_cast<double>(a.transfer_end_ns - a.kermit_start_ns) / 1e9;
    state.counters["virtual_s_per_s"] =
        benchmark::Counter(static_cast<double>(virtual_ns) / 1e9, benchmark::Counter::kIsRate);
    state.counters["transfer_virtual_s"] = kermit_s;
    state.counters["transfer_wire_s"] = wire_s;
    // The ratio uses only the last attempt's transfer time against its wire time.
    state.counters["virtual_over_wire"] = kermit_s / wire_s;
}
BENCHMARK(BM_Install2MiBAt921600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
