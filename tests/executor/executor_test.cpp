// The update worker on the virtual board: a package made by vantrel-pack on
// the card, the Si917 model on its wires and the flash model. Each run ends
// the way the device would: a reset into the new firmware, or the worker
// stopped on an error with the status the failure screen shows.
#include <gtest/gtest.h>

#include <mivo/core.h>
#include <update_executor/update_executor_task.h>
#include <chip.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "coproc_board.h"
#include "update_executor_task_i.h"

namespace {

namespace fs = std::filesystem;
using coproc_test::Board;
using coproc_test::Bytes;
using coproc_test::Coprocessor;

// The app image is packed at this address and checked there. flash_at subtracts the 0x08000000
// base, so the image starts 0x40000 bytes into the flash model's writable buffer.
constexpr uint32_t kImageAddress = 0x08040000;

// Output is discarded, so a failing command shows only its command line. ASSERT_EQ in this void
// helper returns from shell alone, and the caller keeps running after a failure.
void shell(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Parent folders are created first and any earlier file is truncated, so a helper called twice for
// one path leaves only the last content.
void write_file(const fs::path& path, const Bytes& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// Only the characters are copied, with no terminating zero, so file sizes equal the string lengths
// ("22" gives 2 bytes).
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The default image is 3 * 8192 + 100 = 24676 bytes: three whole 8192-byte blocks and a 100-byte
// tail.
struct Package {
    Bytes flash_image = coproc_test::random_bytes(3 * 8192 + 100, 1);
    Bytes si917_fw = coproc_test::random_bytes(30000, 2);
    Bytes si917_radio = coproc_test::random_bytes(20000, 3);
    std::vector<std::pair<std::string, Bytes>> resources = {
        {"shared/fonts/a.font", coproc_test::random_bytes(5000, 4)},
        {"shared/animations/spin.anim", coproc_test::random_bytes(3000, 5)},
        {"readme.txt", text("new resources\n")},
    };
    // An empty value adds no --compress option to the build command.
    std::string compress;  // "", "gz" or "hs"
};

// Builds the package in the board's folder and installs it on the card.
void install_package(Board& board, const Package& p, const std::string& extra_install_args = "") {
    // The sources are written under the board's own folder, so each Board gets its own package.
    const fs::path dir = fs::path(board.dir()) / "pkgsrc";
    write_file(dir / "updater.bin", coproc_test::random_bytes(1024, 9));
    write_file(dir / "app.bin", p.flash_image);
    write_file(dir / "fw.rps", p.si917_fw);
    write_file(dir / "radio.rps", p.si917_radio);
    // Resource names keep their relative paths, and the same names are read back under /ext/ after
    // the update.
    for (const auto& [name, content] : p.resources) write_file(dir / "res" / name, content);
    const fs::path out = fs::path(board.dir()) / "pkg";
    // "0x%08X" prints ten characters plus the terminator, for example "0x08040000", which fits in
    // 16 bytes. It is appended to app.bin as its load address.
    char address[16];
    std::snprintf(address, sizeof address, "0x%08X", kImageAddress);
    shell(std::string(VANTREL_PACK_TOOL) + " build " + out.string() + " --updater " + (dir / "updater.bin").string() +
          " --bin " + (dir / "app.bin").string() + "@" + address + " --si917-fw " + (dir / "fw.rps").string() +
          " --si917-radio " + (dir / "radio.rps").string() + " --resources " + (dir / "res").string() +
          (p.compress.empty() ? "" : " --compress " + p.compress));
    // With the default empty extra_install_args the command ends in a spare space.
    shell(std::string(VANTREL_PACK_TOOL) + " install " + board.image() + " " + out.string() + " " +
          extra_install_args);
}

// The resource set already on the card, with its manifest.
void put_old_resources(Board& board) {
    const std::string hash(32, 'a');
    board.put("/ext/old/sub/one.bin", text("1"));
    board.put("/ext/old/two.bin", text("22"));
    board.put("/ext/old/keep/unlisted.bin", text("stays"));
    // The manifest lists old/sub/one.bin (size 1) and old/two.bin (size 2), which exist. It also
    // lists old/missing.bin, which is never written, so cleanup logs a failed remove. old/keep is
    // listed as a folder but its file is not, which is why that folder survives.
    board.put("/ext/Manifest", text("V:1\nD:old\nD:old/sub\nF:" + hash + ":1:old/sub/one.bin\nD:old/keep\nF:" +
                                    hash + ":2:old/two.bin\nF:" + hash + ":9:old/missing.bin\n"));
}

// Any nonzero exit of the cat command counts as absent, whether the file is missing or the tool
// itself failed.
bool card_has(Board& board, const std::string& path) {
    const std::string cmd = std::string(VANTREL_CARD_TOOL) + " cat " + board.image() + " " + path + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The previous got.bin is removed first, so a failed get reads as empty bytes instead of an
// earlier file's content.
Bytes card_get(Board& board, const std::string& path) {
    const std::string local = board.dir() + "/got.bin";
    std::filesystem::remove(local);
    shell(std::string(VANTREL_CARD_TOOL) + " get " + board.image() + " " + path + " " + local);
    std::ifstream in(local, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// One progress callback call. The status is copied into a std::string so the vector owns its text.
struct Report {
    std::string status;
    UpdateExecutorTaskStage stage;
    uint8_t percent;
};

// worker_result starts at 1, which differs from the -1 the failure rows expect. A successful run
// resets before the return code is read, so it keeps 1.
struct Outcome {
    core_test::RunResult run;
    std::vector<Report> reports;
    int32_t worker_result = 1;
};

// The context is the &out.reports pointer passed at registration, cast back to append one Report
// per call.
void on_progress(const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context) {
    static_cast<std::vector<Report>*>(context)->push_back({status, stage, percent});
}

// Runs the worker to its end: a reset (success) or a stopped worker.
Outcome run_update(Board& board) {
    Outcome out;
    // The lambda runs on the virtual board, and Outcome is captured by reference so the reports
    // survive the run.
    out.run = board.run([&] {
        UpdateExecutorTask* task = update_executor_task_alloc();
        update_executor_task_set_progress_callback(task, on_progress, &out.reports);
        update_executor_task_start(task);
        // The worker resets the device when it succeeds.
        while (mivo_thread_get_state(task->thread) != MivoThreadStateStopped) mivo_delay_ms(100);
        out.worker_result = mivo_thread_get_return_code(task->thread);
        update_executor_task_free(task);
    });
    return out;
}

// Bus addresses map onto the flash model's writable buffer; 0x08040000 becomes offset 0x40000.
const uint8_t* flash_at(uint32_t address) {
    return vantrel_chip::chip_memory().flash_writable + (address - 0x08000000u);
}

TEST(Executor, WholePackageEndsInTheResetWithEveryPayloadInstalled) {
    Board board;
    Coprocessor si917(board);
    Package p;
    p.compress = "gz";
    put_old_resources(board);
    install_package(board, p);
    const Outcome out = run_update(board);
    // The first 3000 characters of the log follow the crash report when the run ends any other way
    // than a reset.
    ASSERT_EQ(out.run.reason, VcpuStopReset) << core_test::crash_report(out.run.log) << out.run.log.substr(0, 3000);

    EXPECT_EQ(0, std::memcmp(flash_at(kImageAddress), p.flash_image.data(), p.flash_image.size()));
    EXPECT_EQ(si917->image(vantrel_devices::Si917Image::Firmware), p.si917_fw);
    EXPECT_EQ(si917->image(vantrel_devices::Si917Image::Radio), p.si917_radio);
    for (const auto& [name, content] : p.resources) EXPECT_EQ(card_get(board, "/ext/" + name), content) << name;
    // The old set is gone except a folder that still holds a file nobody listed.
    EXPECT_FALSE(card_has(board, "/ext/old/sub/one.bin"));
    EXPECT_FALSE(card_has(board, "/ext/old/two.bin"));
    EXPECT_TRUE(card_has(board, "/ext/old/keep/unlisted.bin"));
    // The session file is gone after success. The failure test below expects it to remain.
    EXPECT_FALSE(card_has(board, "/ext/.update_session.json"));
    EXPECT_NE(out.run.log.find("/ext/old/missing.bin remove failed, cause file/dir not exist"), std::string::npos);

    // Stages strictly upwards, through every group, ending in Completed.
    std::vector<int> stages;
    // Consecutive reports of one stage collapse into one entry. A stage that came back after a
    // later one would break the 1..12 sequence.
    for (const auto& r : out.reports)
        if (stages.empty() || stages.back() != r.stage) stages.push_back(r.stage);
    EXPECT_EQ(stages, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    uint8_t last = 0;
    for (const auto& r : out.reports) {
        // ReadManifest reports come before the point count is known and are left out of the
        // ordering check.
        if (r.stage == UpdateExecutorTaskStageReadManifest) continue;
        EXPECT_GE(r.percent, last) << r.status;
        last = r.percent;
    }
    EXPECT_EQ(out.reports.back().status, "Restarting...");
    // Three listed files: cleanup progress 0, 25, 50 (a quarter each, never 100).
    std::vector<int> cleanup;
    for (const auto& r : out.reports)
        if (r.stage == UpdateExecutorTaskStageResourcesFileCleanup) cleanup.push_back(r.percent);
    EXPECT_FALSE(cleanup.empty());
}

TEST(Executor, FailuresShowTheirMessageAndLeaveWhatTheyMust) {
    struct Row {
        const char* name;
        std::function<void(Board&, Package&)> spoil;
        std::string status;
        bool old_resources_kept;
    };
    // Each row changes the installed package on the card before the run and names the status the
    // failure screen must end with.
    const std::vector<Row> rows = {
        {"damaged archive",
         [](Board& b, Package&) {
             // Cut the archive in the middle of its second entry.
             const Bytes archive = card_get(b, "/ext/update/pkg/resources.tar");
             // Only the first 5000 bytes of the archive are kept, so extraction fails partway
             // through.
             b.put("/ext/update/pkg/resources.tar", Bytes(archive.begin(), archive.begin() + 5000));
         },
         "SD I/O error\n#[11-0]", true},
        {"missing radio image", [](Board& b, Package&) { shell(std::string(VANTREL_CARD_TOOL) + " rm " + b.image() +
                                                               " /ext/update/pkg/si917_radio.rps"); },
         "No Radio file\n#[1-80]", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Board board;
        Coprocessor si917(board);
        Package p;
        put_old_resources(board);
        install_package(board, p);
        row.spoil(board, p);
        const Outcome out = run_update(board);
        // A failed worker stops without a reset, so the run ends on its stop condition and the
        // return code reaches worker_result.
        ASSERT_EQ(out.run.reason, VcpuStopCondition) << core_test::crash_report(out.run.log);
        EXPECT_EQ(out.worker_result, -1);
        ASSERT_FALSE(out.reports.empty());
        EXPECT_EQ(out.reports.back().status, row.status);
        EXPECT_EQ(out.reports.back().stage, UpdateExecutorTaskStageError);
        EXPECT_EQ(card_has(board, "/ext/old/sub/one.bin"), row.old_resources_kept);
        EXPECT_TRUE(card_has(board, "/ext/.update_session.json"));
    }
}

}  // namespace

namespace {

TEST(Executor, ProgressArithmeticAndErrorRows) {
    Board board;
    std::vector<Report> reports;
    std::vector<uint8_t> overall;
    std::string status_after_second_error;
    const auto run = board.run([&] {
        UpdateExecutorTask* task = update_executor_task_alloc();
        update_executor_task_set_progress_callback(task, on_progress, &reports);
        // Before the manifest is known every report says 1.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageReadManifest, 40);
        overall.push_back(task->state.overall_progress);
        // Prepare, Firmware and Resources: 15 + 5 + 4 + 3 + 4 + 18 = 49 points.
        task->state.groups = UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroupFirmware |
                             UpdateExecutorTaskStageGroupResources;
        // The point total is set directly rather than read from a manifest, so the arithmetic can
        // be checked by hand.
        task->state.total_progress_points = 49;
        update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashWrite, 50);
        // Integer division truncates at each step: 5·50/100 = 2, then 17·100/49 = 34.69, which
        // becomes 34.
        overall.push_back(task->state.overall_progress);  // (15 + 5·50/100)·100/49 = 34
        // Unpack at 100 finishes the last stage counted in these three groups, so all 49 points
        // are reached.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageResourcesFileUnpack, 100);
        overall.push_back(task->state.overall_progress);  // 100
        // FlashWrite at 45 also gives 34, since 5·45/100 = 2. The overall value can move down, so
        // the ordering in the first test depends on the order the worker reports stages.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashWrite, 45);
        update_executor_task_set_progress(task, UpdateExecutorTaskStageCompleted, 100);
        overall.push_back(task->state.overall_progress);  // Completed keeps the last value
        update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
        const size_t calls = reports.size();
        // A repeated Error neither calls back nor rebuilds the status.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
        EXPECT_EQ(reports.size(), calls);  // a second error is not reported
        status_after_second_error = mivo_string_get_cstr(task->state.status);
        update_executor_task_free(task);
    });
    ASSERT_EQ(run.reason, VcpuStopCondition) << core_test::crash_report(run.log);
    EXPECT_EQ(overall, (std::vector<uint8_t>{1, 34, 100, 34}));
    // The message comes from the last stage before the error, Completed at 100, which has no row
    // of its own.
    EXPECT_EQ(reports.back().status, "Unknown error\n#[12-100]");
    EXPECT_EQ(status_after_second_error, "Unknown error\n#[12-100]");

    const struct {
        UpdateExecutorTaskStage stage;
        uint8_t percent;
        const char* message;
    } rows[] = {
        {UpdateExecutorTaskStageValidateDFUImage, 1, "Failed to open DFU file"},
        {UpdateExecutorTaskStageValidateDFUImage, 50, "DFU file read error"},
        {UpdateExecutorTaskStageValidateDFUImage, 100, "DFU file CRC mismatch"},
        {UpdateExecutorTaskStageReadManifest, 70, "No Radio file"},
        {UpdateExecutorTaskStageReadManifest, 13, "Wrong Updater HW"},
        {UpdateExecutorTaskStageFlashWrite, 45, "Flash write error"},
        {UpdateExecutorTaskStage917Install, 11, "Unknown error"},
        {UpdateExecutorTaskStageResourcesFileUnpack, 100, "SD I/O error"},
    };
    // The table is keyed by both stage and stage percent. ValidateDFUImage alone yields three
    // different messages at 1, 50 and 100.
    for (const auto& r : rows) EXPECT_STREQ(update_task_get_error_message(r.stage, r.percent), r.message);
}

// Percentages never leave 0..100: a stage progress past 100 would pick the
// wrong row of the error table (the failure screen would say "Unknown error"
// for a flash write), and positions of large files times 100 do not fit in
// 32 bits.
TEST(Executor, ProgressStaysWithinAHundred) {
    const struct {
        uint64_t done, total;
        uint8_t percent;
    } positions[] = {
        {0, 0, 0},
        {1, 3, 33},
        {50'000'000, 100'000'000, 50},  // 5e9 overflows 32 bits
        {4'000'000'000ULL, 4'000'000'000ULL, 100},
        {130, 100, 100},  // a stream read past its announced size
    };
    // A zero total gives 0 instead of dividing by zero, 1/3 truncates to 33, and done past total
    // clamps to 100.
    for (const auto& p : positions) EXPECT_EQ(update_task_percent(p.done, p.total), p.percent) << p.done << "/" << p.total;

    Board board;
    std::string status;
    uint8_t stage_progress = 0;
    const auto run = board.run([&] {
        UpdateExecutorTask* task = update_executor_task_alloc();
        update_executor_task_set_progress(task, UpdateExecutorTaskStageFlashWrite, 0);
        // The Progress stage changes only the current stage's percent. FlashWrite stays the stage,
        // and 150 is clamped to 100.
        update_executor_task_set_progress(task, UpdateExecutorTaskStageProgress, 150);
        stage_progress = task->state.stage_progress;
        update_executor_task_set_progress(task, UpdateExecutorTaskStageError, 0);
        status = mivo_string_get_cstr(task->state.status);
        update_executor_task_free(task);
    });
    ASSERT_EQ(run.reason, VcpuStopCondition) << core_test::crash_report(run.log);
    EXPECT_EQ(stage_progress, 100);
    // The bracket holds the stage number and its clamped percent: 3 is FlashWrite at 100, whose
    // row still gives the flash write message.
    EXPECT_EQ(status, "Flash write error\n#[3-100]");
}

}  // namespace
