// Figures for the package readers on the virtual board, card model included:
//   bench_packages dfu   - CRC check and page walk of a 2 MiB DfuSe file
//   bench_packages tar   - extraction of a 20 MiB tar.gz holding 500 files,
//                          against `tar xzf` of the same archive into /dev/shm
// Wall times are printed; instruction counts come from running this under
// `valgrind --tool=callgrind --toggle-collect=*bench_body*`.
#include <mivo/core.h>
#include <storage/storage.h>
#include <toolbox/tar/tar_archive.h>
#include <update_lib/dfu_file.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "package_fixtures.h"
#include "storage_harness.h"

using namespace pkg_test;
namespace fs = std::filesystem;

namespace {

// A steady clock keeps the wall times free of system clock changes.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Accepts every page without looking at it, so the walk measures reading and parsing only.
bool count_page(uint8_t, const uint8_t*, uint16_t) {
    return true;
}

// Kept out of line so callgrind's --toggle-collect pattern matches this function and counts only
// its instructions.
__attribute__((noinline)) void bench_body_dfu(Storage* storage) {
    File* f = storage_file_alloc(storage);
    storage_file_open(f, "/ext/fw.dfu", FSAM_READ, FSOM_OPEN_EXISTING);
    // The results are printed rather than checked, so a broken file still finishes the run and
    // shows as BAD or FAILED.
    bool crc = dfu_file_validate_crc(f, nullptr, nullptr);
    uint8_t targets = dfu_file_validate_headers(f, &wox_dfu_params);
    DfuUpdateTask task = {count_page, nullptr, nullptr, nullptr};
    bool walked = dfu_file_process_targets(&task, f, targets);
    storage_file_free(f);
    printf("dfu: crc %s, targets %u, walk %s\n", crc ? "ok" : "BAD", targets, walked ? "ok" : "FAILED");
}

__attribute__((noinline)) void bench_body_tar(Storage* storage) {
    TarArchive* archive = tar_archive_alloc(storage);
    bool opened = tar_archive_open(archive, "/ext/bench.tar.gz", TarOpenModeReadAuto);
    // simply_mkdir also succeeds when the folder already exists.
    storage_simply_mkdir(storage, "/ext/out");
    bool ok = opened && tar_archive_unpack_to(archive, "/ext/out", nullptr);
    tar_archive_free(archive);
    printf("tar: extraction %s\n", ok ? "ok" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    // Any other argument prints the usage and exits with status 2.
    if (what != "dfu" && what != "tar") {
        fprintf(stderr, "usage: bench_packages dfu|tar\n");
        return 2;
    }
    const std::string dir = make_temp_dir();
    // The image and its contents are prepared before the timer starts, so preparation is not in
    // the figures.
    storage_test::CardImage card;
    card.create_product("1G");
    if (what == "dfu") {
        // 2 << 20 is 2,097,152 bytes, 2 MiB, placed as a single element at the given address.
        Bytes image = pattern(2 << 20, 1);
        write_host_file(dir + "/fw.dfu", make_dfuse({{{{0x08000000, image}}}}));
        card.tool("put " + card.path() + " " + dir + "/fw.dfu /ext/fw.dfu");
        // The timed span covers the whole run, board start-up included, not only the body.
        auto start = std::chrono::steady_clock::now();
        auto r = storage_test::run(&card, bench_body_dfu);
        printf("dfu: %.3f s wall for boot + CRC + walk of 2 MiB (stop reason %d)\n", seconds_since(start),
               static_cast<int>(r.reason));
    } else {
        const std::string src = dir + "/src";
        // i % 20 spreads the 500 files over 20 folders, 25 each; 500 files of 41943 bytes make
        // 20,971,500 bytes, about 20 MiB.
        for (int i = 0; i < 500; i++) {
            std::string folder = src + "/d" + std::to_string(i % 20);
            fs::create_directories(folder);
            // 500 files, 20 MiB in all, compressible about 2:1.
            write_host_file(folder + "/f" + std::to_string(i) + ".bin", pattern(41943, static_cast<uint32_t>(i)));
        }
        run_command("tar -C " + src + " -czf " + dir + "/bench.tar.gz .");
        card.tool("put " + card.path() + " " + dir + "/bench.tar.gz /ext/bench.tar.gz");
        auto start = std::chrono::steady_clock::now();
        auto r = storage_test::run(&card, bench_body_tar);
        double ours = seconds_since(start);
        // The process id in the name keeps parallel runs from sharing the tmpfs folder.
        const std::string shm = "/dev/shm/bench_packages_" + std::to_string(getpid());
        fs::create_directories(shm);
        start = std::chrono::steady_clock::now();
        run_command("tar -C " + shm + " -xzf " + dir + "/bench.tar.gz");
        double gnu = seconds_since(start);
        fs::remove_all(shm);
        // A ratio above 1 means extraction through the card model was slower than host tar.
        printf("tar: %.3f s wall for boot + extraction on the card model, tar xzf into tmpfs %.3f s, ratio %.2f "
               "(stop reason %d)\n",
               ours, gnu, ours / gnu, static_cast<int>(r.reason));
    }
    // Only the host folder is removed here; the card image folder goes with the CardImage
    // destructor.
    fs::remove_all(dir);
    return 0;
}
