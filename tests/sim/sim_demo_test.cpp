// vantrel-sim with no arguments, the product image doing its one job: the
// demo update with its screens on both panels, through the reset into the new
// firmware and its summary. Two runs give the same log, report (wall time
// aside) and panel pictures, byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fat_test_util.h"
#include "run_files.h"

namespace fs = std::filesystem;

namespace {

// Every picture of a frames folder by name.
std::map<std::string, std::string> pictures(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_run_file(e.path());
    return out;
}

unsigned long long number_after(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

TEST(SimDemo, TheProductAppliesTheDemoWithItsScreensTheSameWayEveryTime) {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-product-demo-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string command = "cd " + dir.string() + " && " + VANTREL_SIM + " --si917-install-ms 500";
    const fs::path run_dir = dir / "vantrel-demo/run";

    std::string out;
    ASSERT_EQ(fattest::run(command, &out), 3) << out;
    EXPECT_NE(out.find("installed firmware:\n  flash: 0x08000000-0x08060000"), std::string::npos) << out;
    EXPECT_NE(out.find("resources: version 1"), std::string::npos) << out;
    for (const char* stage : {" 1 Loading update manifest", " 3 Writing flash", " 8 Installing 917 FW",
                              "11 Extracting resources", "12 Restarting..."}) {
        EXPECT_NE(out.find(stage), std::string::npos) << stage << "\n" << out;
    }

    const std::string log = read_run_file(run_dir / "serial.log");
    EXPECT_NE(log.find("Starting 6 services"), std::string::npos) << log;
    EXPECT_NE(log.find("Stage 12, progress 100"), std::string::npos) << log;
    const std::string report = read_run_file(run_dir / "report.json", true);
    EXPECT_NE(report.find("\"result\": \"installed\""), std::string::npos) << report;
    // The restart screen holds 1.5 s between the completion report and the
    // reset (the stage ends with the run).
    const size_t restart = report.find("{\"stage\": 12, \"name\": \"Restarting...\", \"start_s\": ");
    ASSERT_NE(restart, std::string::npos) << report;
    double start_s = 0, end_s = 0;
    ASSERT_EQ(std::sscanf(report.c_str() + restart,
                          "{\"stage\": 12, \"name\": \"Restarting...\", \"start_s\": %lf, \"end_s\": %lf", &start_s,
                          &end_s),
              2)
        << report;
    EXPECT_GE(end_s - start_s, 1.5);
    EXPECT_LT(end_s - start_s, 1.6);
    // The heap's peak stays within a quarter of the heap.
    const unsigned long long total = number_after(report, "\"heap\": {\"total\": ");
    const unsigned long long peak = number_after(report, "\"peak\": ");
    EXPECT_GT(total, 0u) << report;
    EXPECT_GT(peak, 0u) << report;
    EXPECT_LE(peak * 4, total) << report;

    // Both panels changed many times: the install screen's percentage and
    // bars, then the restart screen's spinners.
    const auto shots = pictures(run_dir / "frames");
    size_t back = 0, front = 0;
    for (const auto& [name, bytes] : shots) {
        back += name.rfind("back_0", 0) == 0;
        front += name.rfind("front_0", 0) == 0;
    }
    EXPECT_GT(back, 20u);
    EXPECT_GT(front, 20u);
    ASSERT_TRUE(shots.count("back_last.png") && shots.count("front_last.png"));

    ASSERT_EQ(fattest::run(command, &out), 3) << out;
    EXPECT_EQ(read_run_file(run_dir / "serial.log"), log);
    EXPECT_EQ(read_run_file(run_dir / "report.json", true), report);
    EXPECT_TRUE(pictures(run_dir / "frames") == shots) << "the second run's pictures differ";
    fs::remove_all(dir);
}

}  // namespace
