// The storage path end to end on the virtual board: API -> service -> FAT
// engine -> block glue -> SD host driver -> SDMMC1 model -> card model ->
// image file.
// - Sequential: a 16 MiB file written in 32 KiB calls, closed, then read
//   back the same way. Reports the virtual throughput next to the bus limit
//   of the negotiated clock and width (4 bits at 25 MHz: 12.5 MB/s).
// - Small files: 2,000 files of 100 bytes created in one folder.
// Host instructions: callgrind counts every thread, so the cost of the work
// is the difference between a run with it and a run of the same boot
// without it (argument 0):
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null \
//     build/bin/bench_storage --benchmark_filter='Sequential/1/'   (then /0/)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <vcpu.h>

#include "sd_bus.h"

#include "storage_harness.h"

using namespace storage_test;

namespace {

constexpr size_t kChunk = 32 * 1024;

void BM_Sequential(benchmark::State& state) {
    const size_t mib = static_cast<size_t>(state.range(0));
    CardImage card;
    card.create_product();
    double write_ns = 0, read_ns = 0, bus_bytes_per_s = 0;
    bool ok = true;
    for (auto _ : state) {
        run(&card, [&](Storage* storage) {
            const std::vector<uint8_t> chunk = pattern(kChunk, 7);
            std::vector<uint8_t> back(kChunk);
            File* file = storage_file_alloc(storage);
            uint64_t t0 = vcpu_time_ns();
            ok = storage_file_open(file, "/ext/seq.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
            for (size_t done = 0; ok && done < (mib << 20); done += kChunk)
                ok = storage_file_write(file, chunk.data(), kChunk) == kChunk;
            ok = storage_file_close(file) && ok;
            uint64_t t1 = vcpu_time_ns();
            ok = ok && storage_file_open(file, "/ext/seq.bin", FSAM_READ, FSOM_OPEN_EXISTING);
            for (size_t done = 0; ok && done < (mib << 20); done += kChunk)
                ok = storage_file_read(file, back.data(), kChunk) == kChunk;
            storage_file_close(file);
            uint64_t t2 = vcpu_time_ns();
            storage_file_free(file);
            write_ns = double(t1 - t0);
            read_ns = double(t2 - t1);
            const vantrel_chip::SdBusSettings bus = vantrel_chip::chip_sdmmc_bus();
            bus_bytes_per_s = double(bus.clock_hz) * bus.width * (bus.ddr ? 2 : 1) / 8;
        });
    }
    if (!ok) state.SkipWithError("the transfer failed");
    if (mib) {
        const double bytes = double(mib << 20);
        state.counters["write_MBps_virtual"] = bytes / write_ns * 1e3;
        state.counters["read_MBps_virtual"] = bytes / read_ns * 1e3;
        state.counters["bus_MBps"] = bus_bytes_per_s / 1e6;
    }
}
BENCHMARK(BM_Sequential)->Arg(0)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SmallFiles(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    CardImage card;
    card.create_product();
    double virtual_ns = 0;
    int made = 0;
    for (auto _ : state) {
        run(&card, [&](Storage* storage) {
            const std::vector<uint8_t> data = pattern(100, 3);
            storage_simply_mkdir(storage, "/ext/many");
            uint64_t t0 = vcpu_time_ns();
            char path[64];
            for (int i = 0; i < files; ++i) {
                std::snprintf(path, sizeof path, "/ext/many/file %04d.txt", i);
                if (write_file(storage, path, data)) ++made;
            }
            virtual_ns = double(vcpu_time_ns() - t0);
        });
    }
    if (made != files) state.SkipWithError("a file could not be created");
    if (files) state.counters["virtual_ms_per_file"] = virtual_ns / 1e6 / files;
}
BENCHMARK(BM_SmallFiles)->Arg(0)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
