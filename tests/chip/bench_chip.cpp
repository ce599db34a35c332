// Wall-clock cost of the chip models: register accesses and a long UART
// transfer (virtual time is reported as a counter).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "chip.h"
#include "stm32u5xx.h"
#include "vcpu.h"

namespace vc = vantrel_chip;

namespace {
// The entry lambda below captures nothing, so it reaches the body to run through this global;
// run() replaces it before every vcpu_run.
std::function<void()> g_body;

// Each call is one whole vcpu_run. The entry calls the body and then requests a stop with
// VcpuStopCondition, so vcpu_run returns as soon as the body has finished.
void run(std::function<void()> fn) {
    g_body = std::move(fn);
    VcpuRunConfig cfg{};
    cfg.entry = [] {
        g_body();
        vcpu_request_stop(VcpuStopCondition);
    };
    vcpu_run(&cfg);
}

// Only counts the frames delivered on the port it is attached to, so a transmitted byte always has
// a receiver.
struct Sink : vc::SerialPeer {
    size_t bytes = 0;
    void on_frame(int, const vc::SerialFrame&) override { bytes++; }
};

// Gives each benchmark its own chip on a fresh temporary state folder. The destructor closes the
// chip before it deletes the folder.
struct Machine {
    std::string dir;
    Machine() {
        char tmpl[] = "/tmp/chip-bench-XXXXXX";
        // mkdtemp rewrites the XXXXXX of tmpl in place and returns it, so dir names the directory
        // it created.
        dir = mkdtemp(tmpl);
        vc::ChipConfig cfg;
        cfg.state_dir = dir + "/state";
        std::string err;
        // A benchmark has no test assertions to fail, so a chip that cannot open ends the process.
        if (!vc::chip_open(cfg, &err)) abort();
        vc::chip_install();
    }
    ~Machine() {
        vc::chip_close(false, nullptr);
        std::filesystem::remove_all(dir);
    }
};

void BM_RegisterRead(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        run([] {
            uint32_t acc = 0;
            // Every iteration makes 100000 reads. SetItemsProcessed multiplies by the same count,
            // so the reported item rate is register reads per second of wall-clock time. acc keeps
            // the reads from being dropped.
            for (int i = 0; i < 100000; i++) acc += USART2->ISR;
            benchmark::DoNotOptimize(acc);
        });
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_RegisterRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UartMegabyte(benchmark::State& state) {
    Machine m;
    Sink sink;
    vc::chip_serial_attach(1, &sink);
    uint64_t virt = 0;
    for (auto _ : state) {
        // A power-on reset before each pass makes every transfer start from the reset clock tree,
        // which the body then programs again.
        vc::chip_reset(vc::ResetKind::PowerOn);
        run([&] {
            SET_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART2EN);
            MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_USART2SEL, RCC_CCIPR1_USART2SEL_0);
            USART2->BRR = 16;  // 250 kbaud from the 4 MHz reset clock
            USART2->CR1 = USART_CR1_FIFOEN | USART_CR1_TE | USART_CR1_UE;
            uint64_t t0 = vcpu_time_ns();
            for (int i = 0; i < (1 << 20); i++) {
                // Each ISR read costs virtual time (see EveryAccessCostsVirtualTime), so this spin
                // moves the virtual clock forward until the FIFO has room.
                while (!(USART2->ISR & USART_ISR_TXE_TXFNF)) {
                }
                USART2->TDR = static_cast<uint32_t>(i);
            }
            // Waiting for TC makes virt cover the last byte leaving the wire, not only its entry
            // into the FIFO.
            while (!(USART2->ISR & USART_ISR_TC)) {
            }
            virt = vcpu_time_ns() - t0;
        });
    }
    // virt holds only the last pass's figure, since each pass overwrites it.
    state.counters["virtual_s"] = double(virt) / 1e9;
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}
// A fixed count of 2 keeps the run short, because each pass moves 1<<20 = 1048576 bytes.
BENCHMARK(BM_UartMegabyte)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
