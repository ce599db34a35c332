// The power-cut sweeps the test command runs: every cut point of a small
// package, and an even sample of the demo's. Every point must end like the
// clean run (installed firmware, every file of /ext, the session file gone,
// fsck.exfat clean).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fat_test_util.h"

namespace fs = std::filesystem;

namespace {

void write_random(const fs::path& path, size_t size, uint32_t seed) {
    fs::create_directories(path.parent_path());
    std::mt19937 gen(seed);
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; i++) out.put(static_cast<char>(gen()));
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Sweep {
    int status;
    std::string out, report;
};

Sweep sweep(const fs::path& state, const std::string& args) {
    Sweep s;
    const fs::path report = state.string() + ".report.json";
    s.status = fattest::run(std::string(VANTREL_SIM_WORKER) + " sweep --state " + state.string() +
                                " --boot-mode 1 --jobs 2 --no-progress --report " + report.string() + " " + args,
                            &s.out);
    s.report = slurp(report);
    return s;
}

class SimSweep : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantrel-sim-sweep-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Every card block write, every flash operation and every 100 ms of a small
// update is a cut point.
TEST_F(SimSweep, EveryPointOfASmallUpdate) {
    const fs::path src = dir_ / "src";
    write_random(src / "updater.bin", 512, 1);
    write_random(src / "app.bin", 8192 + 100, 2);
    write_random(src / "fw.rps", 1500, 3);
    write_random(src / "radio.rps", 1200, 4);
    write_random(src / "res/shared/fonts/a.font", 2000, 5);
    write_random(src / "res/readme.txt", 100, 6);
    ASSERT_EQ(fattest::run(std::string(VANTREL_PACK) + " build " + (dir_ / "pkg").string() + " --updater " +
                               (src / "updater.bin").string() + " --bin " + (src / "app.bin").string() +
                               "@0x08040000 --si917-fw " + (src / "fw.rps").string() + " --si917-radio " +
                               (src / "radio.rps").string() + " --resources " + (src / "res").string() +
                               " --compress gz",
                           nullptr),
              0);
    const fs::path state = dir_ / "S";
    fs::create_directories(state);
    const std::string card = (state / "card.img").string();
    ASSERT_EQ(fattest::run(std::string(VANTREL_CARD) + " create " + card + " --size 300M", nullptr), 0);
    ASSERT_EQ(fattest::run(std::string(VANTREL_PACK) + " install " + card + " " + (dir_ / "pkg").string(), nullptr), 0);

    const Sweep s = sweep(state, "--all --si917-install-ms 100");
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_NE(s.report.find("\"failures\": []"), std::string::npos) << s.report << s.out;
    unsigned long long points = 0, blocks = 0, flash = 0, length_ms = 0;
    ASSERT_EQ(std::sscanf(s.report.c_str(),
                          "{\n  \"points\": %llu,\n  \"card_blocks_written\": %llu,\n  \"flash_operations\": "
                          "%llu,\n  \"length_ms\": %llu",
                          &points, &blocks, &flash, &length_ms),
              4)
        << s.report;
    // Every operation and every 100 ms: nothing sampled away.
    EXPECT_EQ(points, blocks + flash + (length_ms - 1) / 100) << s.report;
    EXPECT_GT(flash, 0U);
    EXPECT_GT(blocks, 0U);
}

// The demo package (about 2.6 MB for the Si917, a few MB of resources): an
// even sample of its cut points.
TEST_F(SimSweep, ASampleOfTheDemoUpdate) {
    // A run stopped at once builds the demo's start state.
    ASSERT_EQ(fattest::run("cd " + dir_.string() + " && " + VANTREL_SIM_WORKER + " --quiet --stop-at-ms 1", nullptr),
              0);
    const fs::path state = dir_ / "vantrel-demo/template";
    ASSERT_TRUE(fs::exists(state / "card.img"));
    const Sweep s = sweep(state, "--points 6 --si917-install-ms 500");
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_NE(s.report.find("{\n  \"points\": 6,"), std::string::npos) << s.report;
    EXPECT_NE(s.report.find("\"failures\": []"), std::string::npos) << s.report << s.out;
}

}  // namespace
