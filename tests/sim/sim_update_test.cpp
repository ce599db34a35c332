// A whole update through vantrel-sim: the package made by vantrel-pack on a
// card, the worker installing it, the reset into the boot stage, which boots
// the new firmware and prints what is installed. Power cut at chosen storage
// operations, the next power-on finishes the update to the same end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fat_test_util.h"
#include "run_files.h"

namespace fs = std::filesystem;

namespace {

struct SimRun {
    int status;
    std::string out;
};

SimRun shell(const std::string& line) {
    SimRun r;
    r.status = fattest::run(line, &r.out);
    return r;
}

void write_random(const fs::path& path, size_t size, uint32_t seed) {
    fs::create_directories(path.parent_path());
    std::mt19937 gen(seed);
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; i++) out.put(static_cast<char>(gen()));
}

// The part of vantrel-sim's output after the log: the summary.
std::string summary(const std::string& out) {
    const size_t at = out.find("installed firmware:\n");
    return at == std::string::npos ? "" : out.substr(at, out.find("vantrel-sim: ", at) - at);
}

uint64_t operations(const std::string& out) {
    unsigned long long blocks = 0, flash = 0;
    const size_t at = out.find("vantrel-sim: storage operations: ");
    if (at == std::string::npos) return 0;
    std::sscanf(out.c_str() + at, "vantrel-sim: storage operations: %llu card blocks written, %llu flash", &blocks,
                &flash);
    return blocks + flash;
}

class SimUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantrel-sim-update-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        write_random(dir_ / "src/updater.bin", 1024, 1);
        write_random(dir_ / "src/app.bin", 2 * 8192 + 300, 2);
        write_random(dir_ / "src/fw.rps", 6000, 3);
        write_random(dir_ / "src/radio.rps", 5000, 4);
        write_random(dir_ / "src/res/shared/fonts/a.font", 3000, 5);
        write_random(dir_ / "src/res/readme.txt", 200, 6);
        const std::string s = (dir_ / "src").string();
        ASSERT_EQ(shell(std::string(VANTREL_PACK) + " build " + (dir_ / "pkg").string() + " --updater " + s +
                        "/updater.bin --bin " + s + "/app.bin@0x08040000 --si917-fw " + s + "/fw.rps --si917-radio " +
                        s + "/radio.rps --resources " + s + "/res --compress gz")
                      .status,
                  0);
        ASSERT_EQ(shell(std::string(VANTREL_CARD) + " create " + card() + " --size 300M").status, 0);
        ASSERT_EQ(shell(std::string(VANTREL_PACK) + " install " + card() + " " + (dir_ / "pkg").string()).status, 0);
        fs::copy(card(), dir_ / "start.img");
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string card() const { return (dir_ / "card.img").string(); }
    SimRun sim(const std::string& state, const std::string& args) {
        return shell(std::string(VANTREL_SIM_WORKER) + " --quiet --state " + (dir_ / state).string() + " --card " +
                     card() + " --si917-install-ms 200 --stop-at-ms 3600000 --boot-stage " + args);
    }
    void restart() {
        fs::copy(dir_ / "start.img", card(), fs::copy_options::overwrite_existing);
    }
    fs::path dir_;
};

TEST_F(SimUpdate, TheUpdateEndsInTheNewFirmwareAndSurvivesPowerCuts) {
    const SimRun clean = sim("clean", "--boot-mode 1");
    ASSERT_EQ(clean.status, 3) << clean.out;
    const std::string installed = summary(clean.out);
    EXPECT_NE(installed.find("flash: 0x08040000-0x08046000, crc32"), std::string::npos) << installed;
    EXPECT_NE(installed.find("si917 firmware: 6000 bytes"), std::string::npos) << installed;
    EXPECT_NE(installed.find("si917 radio: 5000 bytes"), std::string::npos) << installed;
    EXPECT_NE(installed.find("resources: version 1"), std::string::npos) << installed;
    EXPECT_NE(clean.out.find("vantrel-sim: reset"), std::string::npos) << clean.out;
    const uint64_t total = operations(clean.out);
    ASSERT_GT(total, 10U) << clean.out;

    // Cuts early, in the middle and at the last operation: the next power-on
    // finishes the update to the same installed state.
    for (uint64_t cut : {uint64_t{1}, total / 3, total / 2, total}) {
        SCOPED_TRACE("cut at operation " + std::to_string(cut));
        restart();
        const std::string state = "cut" + std::to_string(cut);
        const SimRun first = sim(state, "--boot-mode 1 --fault power-cut-op:" + std::to_string(cut));
        EXPECT_EQ(first.status, 4) << first.out;
        EXPECT_NE(first.out.find("vantrel-sim: power cut"), std::string::npos) << first.out;
        const SimRun again = sim(state, "");
        EXPECT_EQ(again.status, 3) << again.out;
        EXPECT_EQ(summary(again.out), installed);
    }
}

}  // namespace

namespace {

// The sweep over a small package, split in two shards: every cut point of
// each share ends like the clean run, and the shares cover the points once.
TEST_F(SimUpdate, SweepShardsEndLikeTheCleanRun) {
    // A quote in the state's path: the sweep's own checks run without a shell.
    const fs::path state = dir_ / "it's";
    fs::create_directories(state);
    fs::copy(dir_ / "start.img", state / "card.img");
    uint64_t points = 0;
    for (const char* shard : {"1/2", "2/2"}) {
        SCOPED_TRACE(shard);
        const std::string report = (dir_ / "report.json").string();
        const SimRun r = shell(std::string(VANTREL_SIM_WORKER) + " sweep --state " + fattest::quote(state.string()) +
                               " --boot-mode 1 --si917-install-ms 200 --points 6 --jobs 2 --no-progress --shard " +
                               shard + " --report " + report);
        EXPECT_EQ(r.status, 0) << r.out;
        std::ifstream in(report);
        const std::string json((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(json.find("\"failures\": []"), std::string::npos) << json;
        unsigned long long n = 0;
        ASSERT_EQ(std::sscanf(json.c_str(), "{\n  \"points\": %llu", &n), 1) << json;
        points += n;
        EXPECT_NE(r.out.find("card blocks written"), std::string::npos) << r.out;
    }
    EXPECT_EQ(points, 6U);
    // The start state is never touched.
    EXPECT_TRUE(fs::exists(state / "card.img"));
    EXPECT_FALSE(fs::exists(state.string() + ".sweep"));
}

}  // namespace

namespace {

// vantrel-sim without --state: the demo is built once in ./vantrel-demo and
// every run applies the update to a fresh copy of it, printing one line per
// stage; two runs give the same serial log and the same report.
TEST(SimDemo, BuildsTheDemoOnceAndAppliesItEveryTimeTheSameWay) {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-sim-demo-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string run = "cd " + dir.string() + " && " + VANTREL_SIM_WORKER + " --si917-install-ms 500";
    const fs::path run_dir = dir / "vantrel-demo/run";
    const SimRun first = shell(run);
    EXPECT_EQ(first.status, 3) << first.out;
    const std::string installed = summary(first.out);
    EXPECT_NE(installed.find("flash: 0x08000000-0x08060000"), std::string::npos) << installed;
    EXPECT_NE(installed.find("si917 firmware: 1052897 bytes"), std::string::npos) << installed;
    EXPECT_NE(installed.find("si917 radio: 1574098 bytes"), std::string::npos) << installed;
    EXPECT_NE(installed.find("resources: version 1"), std::string::npos) << installed;
    const auto built = fs::last_write_time(dir / "vantrel-demo/template/card.img");
    // The run's 1 GiB card is a copy of the template's holes, not a gigabyte
    // of zeros written out.
    struct stat st {};
    ASSERT_EQ(::stat((run_dir / "card.img").c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64ULL << 20);

    // Twelve stage lines, in order, each complete; the log stays off stdout.
    size_t at = 0;
    for (const char* stage : {" 1 Loading update manifest", " 3 Writing flash", " 5 Writing 917 Radio FW",
                              " 8 Installing 917 FW", "11 Extracting resources", "12 Restarting..."}) {
        at = first.out.find(stage, at);
        ASSERT_NE(at, std::string::npos) << stage << "\n" << first.out;
        EXPECT_EQ(first.out.compare(first.out.find('[', at), 27, "[########################] "), 0) << stage;
    }
    EXPECT_EQ(first.out.find("[UpdExecWorker]"), std::string::npos) << first.out;

    const std::string log = read_run_file(run_dir / "serial.log");
    const std::string report = read_run_file(run_dir / "report.json", true);
    EXPECT_NE(log.find("Stage 12, progress 100"), std::string::npos) << log;
    EXPECT_NE(report.find("\"result\": \"installed\""), std::string::npos) << report;
    EXPECT_NE(report.find("{\"stage\": 11, \"name\": \"Extracting resources\", \"start_s\": "), std::string::npos)
        << report;
    // The demo application's 384 KiB: 48 pages erased and programmed.
    EXPECT_NE(report.find("\"flash_pages_erased\": 48,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"flash_bytes_programmed\": 393216,"), std::string::npos) << report;

    const SimRun second = shell(run);
    EXPECT_EQ(second.status, 3) << second.out;
    EXPECT_EQ(summary(second.out), installed);
    EXPECT_EQ(fs::last_write_time(dir / "vantrel-demo/template/card.img"), built);
    EXPECT_EQ(read_run_file(run_dir / "serial.log"), log);
    EXPECT_EQ(read_run_file(run_dir / "report.json", true), report);
    fs::remove_all(dir);
}

}  // namespace
