// Engine costs on a RAM disk.
// - Sequential write: a file of N MiB written in 64 KiB calls and closed.
//   Time and instructions per MiB stay flat as N grows (allocation never
//   rescans the FAT or bitmap from the start).
// - Folder lookups: 2,000 files with long names in one folder, each opened
//   (and closed) by name, and the same 2,000 created in an empty folder.
// Instructions come from the CPU counter when the host allows it; under
// callgrind, collect only the measured loops:
//   valgrind --tool=callgrind --toggle-collect='*open_all_files*' \
//     build/bin/bench_fat --benchmark_filter=Lookup
// (and '*create_all_files*' for the creations).
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ff.h"
#include "filedisk.h"

namespace {

// Counts the user-space instructions of the calling thread on any CPU. If the perf counter cannot
// be opened, fd_ stays -1, start() does nothing and stop() returns 0, so callers just add zeros.
class InstructionCounter {
public:
    InstructionCounter() {
        perf_event_attr a;
        std::memset(&a, 0, sizeof a);
        a.type = PERF_TYPE_HARDWARE;
        a.size = sizeof a;
        a.config = PERF_COUNT_HW_INSTRUCTIONS;
        a.disabled = 1;
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        // pid 0 with cpu -1 follows the calling thread wherever it runs; disabled=1 keeps it idle
        // until start() enables it.
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
    }
    ~InstructionCounter() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void start() {
        if (fd_ < 0) return;
        // Resetting before each enable makes every start/stop window count only itself; callers
        // add the windows up.
        ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    uint64_t stop() {
        if (fd_ < 0) return 0;
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        uint64_t v = 0;
        // A short read yields 0, so that window adds nothing to the caller's total.
        if (read(fd_, &v, sizeof v) != sizeof v) return 0;
        return v;
    }

private:
    int fd_ = -1;
};

// Per iteration, creates big.bin, writes mib MiB in 64 KiB calls and closes it. The unlink runs
// with timing paused and outside the instruction window, so only open, writes and close are
// measured.
void BM_SequentialWrite(benchmark::State& state, BYTE fmt) {
    const uint64_t mib = static_cast<uint64_t>(state.range(0));
    // Room for the file plus slack; at least 80 MiB so FAT32 gets its minimum cluster count.
    const uint32_t part = static_cast<uint32_t>((mib + 16 < 80 ? 80 : mib + 16) * 2048);
    // 63 sectors ahead of the partition plus the partition itself, 512 bytes each.
    std::vector<uint8_t> disk((63ull + part) * 512);
    filedisk_attach_ram(0, disk.data(), disk.size(), 0);
    BYTE work[4096];
    LBA_t plist[] = {part, 0};
    f_fdisk(0, plist, work);
    MKFS_PARM opt = {fmt, 0, 0, 0, 0};
    if (f_mkfs("0:", &opt, work, sizeof work) != FR_OK) {
        state.SkipWithError("mkfs failed");
        return;
    }
    FATFS fs{};
    f_mount(&fs, "0:", 1);
    std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    InstructionCounter ic;
    uint64_t instructions = 0;
    for (auto _ : state) {
        ic.start();
        FIL f;
        f_open(&f, "0:/big.bin", FA_WRITE | FA_CREATE_ALWAYS);
        // done counts bytes, so 8 MiB takes 8<<20 / 65536 = 128 write calls.
        for (uint64_t done = 0; done < mib << 20; done += chunk.size()) {
            UINT bw;
            f_write(&f, chunk.data(), static_cast<UINT>(chunk.size()), &bw);
            // A short write means the volume filled up; the benchmark is marked failed and the
            // loop stops.
            if (bw != chunk.size()) {
                state.SkipWithError("short write");
                break;
            }
        }
        f_close(&f);
        instructions += ic.stop();
        state.PauseTiming();
        f_unlink("0:/big.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (mib << 20)));
    state.SetComplexityN(static_cast<int64_t>(mib));
    if (ic.ok()) {
        // The instruction total is divided by the total MiB written over all iterations, so the
        // figure stays flat if cost is linear in size.
        state.counters["instr_per_MiB"] =
            static_cast<double>(instructions) / static_cast<double>(state.iterations() * mib);
    }
    f_mount(nullptr, "0:", 0);
    filedisk_detach(0);
}

constexpr int kLookupFiles = 2000;

// For example, i=7 gives "0:/many/update_part_0007.bin" (28 characters, well inside the 64-byte
// buffer).
std::string lookup_name(int i) {
    char n[64];
    std::snprintf(n, sizeof n, "0:/many/update_part_%04d.bin", i);
    return n;
}

// Measured loops stay out of line so callgrind can collect them alone.
__attribute__((noinline)) int create_all_files() {
    int failed = 0;
    for (int i = 0; i < kLookupFiles; ++i) {
        FIL f;
        // CREATE_NEW fails on an existing name, so files left from an earlier run count as
        // failures. If open fails, the || skips the close.
        if (f_open(&f, lookup_name(i).c_str(), FA_WRITE | FA_CREATE_NEW) != FR_OK || f_close(&f) != FR_OK) ++failed;
    }
    return failed;
}

__attribute__((noinline)) int open_all_files() {
    int failed = 0;
    for (int i = 0; i < kLookupFiles; ++i) {
        FIL f;
        if (f_open(&f, lookup_name(i).c_str(), FA_READ) != FR_OK || f_close(&f) != FR_OK) ++failed;
    }
    return failed;
}

// Fixed 80 MiB partition with the folder many. ok is true only if fdisk, mkfs, mount and mkdir all
// succeed; the && chain stops at the first failure. The destructor unmounts and detaches either
// way.
struct LookupVolume {
    std::vector<uint8_t> disk;
    FATFS fs{};
    bool ok = false;
    explicit LookupVolume(BYTE fmt) : disk((63ull + 80 * 2048) * 512) {
        filedisk_attach_ram(0, disk.data(), disk.size(), 0);
        BYTE work[4096];
        LBA_t plist[] = {80 * 2048, 0};
        MKFS_PARM opt = {fmt, 0, 0, 0, 0};
        ok = f_fdisk(0, plist, work) == FR_OK && f_mkfs("0:", &opt, work, sizeof work) == FR_OK &&
             f_mount(&fs, "0:", 1) == FR_OK && f_mkdir("0:/many") == FR_OK;
    }
    ~LookupVolume() {
        f_mount(nullptr, "0:", 0);
        filedisk_detach(0);
    }
};

void BM_LookupCreate(benchmark::State& state, BYTE fmt) {
    InstructionCounter ic;
    uint64_t instructions = 0;
    for (auto _ : state) {
        // Each iteration gets a fresh volume built with timing paused, so only the creations are
        // timed.
        state.PauseTiming();
        {
            LookupVolume v(fmt);
            if (!v.ok) {
                state.SkipWithError("volume setup failed");
                break;
            }
            state.ResumeTiming();
            ic.start();
            int failed = create_all_files();
            instructions += ic.stop();
            state.PauseTiming();
            if (failed) state.SkipWithError("create failed");
        }
        // The volume was destroyed at the closing brace above, while timing was still paused.
        state.ResumeTiming();
    }
    if (ic.ok()) {
        state.counters["instr_per_file"] =
            static_cast<double>(instructions) / static_cast<double>(state.iterations() * kLookupFiles);
    }
}

void BM_LookupOpen(benchmark::State& state, BYTE fmt) {
    LookupVolume v(fmt);
    // The files are created once, outside the loop. Every iteration then reopens the same 2,000
    // names.
    if (!v.ok || create_all_files() != 0) {
        state.SkipWithError("volume setup failed");
        return;
    }
    InstructionCounter ic;
    uint64_t instructions = 0;
    for (auto _ : state) {
        ic.start();
        if (open_all_files() != 0) state.SkipWithError("open failed");
        instructions += ic.stop();
    }
    if (ic.ok()) {
        state.counters["instr_per_file"] =
            static_cast<double>(instructions) / static_cast<double>(state.iterations() * kLookupFiles);
    }
}

}  // namespace

// Iterations(1) runs each lookup body exactly once.
BENCHMARK_CAPTURE(BM_LookupOpen, fat32, FM_FAT32)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LookupOpen, exfat, FM_EXFAT)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LookupCreate, fat32, FM_FAT32)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LookupCreate, exfat, FM_EXFAT)->Iterations(1)->Unit(benchmark::kMillisecond);
// RangeMultiplier(2) with Range(8, 64) runs 8, 16, 32 and 64 MiB, and an O(N) fit is made over
// mib.
BENCHMARK_CAPTURE(BM_SequentialWrite, exfat, FM_EXFAT)->RangeMultiplier(2)->Range(8, 64)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_SequentialWrite, fat32, FM_FAT32)->RangeMultiplier(2)->Range(8, 64)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
