// The coprocessor stage on the virtual board against the Si917 model: each
// row a fault of the model (or none) and what must follow — keys, speeds,
// log lines, attempts, the result and the images the model holds.
#include <gtest/gtest.h>

#include <mivo/core.h>
#include <si917.h>
#include <sl_updater/sl_updater.h>
#include <vcpu.h>

#include <memory>

#include "coproc_board.h"

namespace {

namespace vd = vantrel_devices;
using coproc_test::Board;
using coproc_test::Bytes;
using coproc_test::Coprocessor;
using coproc_test::lines_of;

// The card paths the images are stored at; install picks one by its radio flag.
const char* const kFirmwarePath = "/ext/si917/firmware.rps";
const char* const kRadioPath = "/ext/si917/radio.rps";

// One install run and its log split by tag; the count helpers look only at the "SlUpdater" lines.
struct Outcome {
    bool ok = false;
    core_test::RunResult run;
    std::vector<std::string> dialog;  // "SlUpdater" lines
    std::vector<std::string> stage;   // "UpdExecTask" lines
    int count(const std::string& line) const {
        return static_cast<int>(std::count(dialog.begin(), dialog.end(), line));
    }
    int count_prefix(const std::string& prefix) const {
        int n = 0;
        // rfind from position 0 matches only at the start, so each line adds 1 if it begins with
        // the prefix, else 0.
        for (const auto& l : dialog) n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

Outcome install(Board& board, bool radio) {
    Outcome out;
    // No progress callback; the radio flag chooses both the path and the image kind.
    out.run = board.run([&] { out.ok = sl_updater_install_image(radio ? kRadioPath : kFirmwarePath, radio, nullptr, nullptr); });
    out.dialog = lines_of(out.run.log, "SlUpdater");
    out.stage = lines_of(out.run.log, "UpdExecTask");
    return out;
}

std::vector<uint32_t> speeds(vd::Si917& model) {
    std::vector<uint32_t> out;
    // Flattens the speeds of every session in session order: sessions with {921600} and {460800}
    // give {921600, 460800}.
    for (const auto& s : model.sessions()) out.insert(out.end(), s.bauds.begin(), s.bauds.end());
    return out;
}

TEST(CoprocScenario, BothImagesThroughTheWholeDialog) {
    Board board;
    const Bytes firmware = coproc_test::random_bytes(40000, 21);
    const Bytes radio = coproc_test::random_bytes(25000, 22);
    board.put(kFirmwarePath, firmware);
    board.put(kRadioPath, radio);
    Coprocessor si917(board);
    bool ok_radio = false, ok_firmware = false;
    // Radio then firmware in one run, so the model sees two sessions in that order.
    const auto run = board.run([&] {
        ok_radio = sl_updater_install_image(kRadioPath, true, nullptr, nullptr);
        ok_firmware = sl_updater_install_image(kFirmwarePath, false, nullptr, nullptr);
    });
    ASSERT_EQ(run.reason, VcpuStopCondition) << core_test::crash_report(run.log);
    EXPECT_TRUE(ok_radio);
    EXPECT_TRUE(ok_firmware);
    ASSERT_EQ(si917->sessions().size(), 2U);
    // The two keys after "Ub4UUU" agree with the logged image type and slot: B and 0 for the radio
    // image, 4 and 1 for the firmware.
    EXPECT_EQ(si917->sessions()[0].keys, std::string(1, '\0') + "Ub4UUUB0");
    EXPECT_EQ(si917->sessions()[1].keys, std::string(1, '\0') + "Ub4UUU41");
    // With no fault each session settles at 921600, so there is no fallback speed.
    EXPECT_EQ(speeds(*si917), (std::vector<uint32_t>{921600, 921600}));
    EXPECT_EQ(si917->image(vd::Si917Image::Radio), radio);
    EXPECT_EQ(si917->image(vd::Si917Image::Firmware), firmware);
    EXPECT_EQ(si917->mode(), vd::Si917::Mode::Normal);
    const auto dialog = lines_of(run.log, "SlUpdater");
    const std::vector<std::string> expected = {
        "Starting",
        "Leader sent: U",
        "UART Baud Rate change request sent: b",
        "UART Baud Rate speed request sent: 4",
    };
    ASSERT_GE(dialog.size(), expected.size());
    // Only the first four dialog lines are fixed in order; the lines below need only appear
    // somewhere.
    EXPECT_EQ(std::vector<std::string>(dialog.begin(), dialog.begin() + 4), expected);
    for (const char* line : {"BL baud rate set to 921600", "Image type set to: B", "Image slot set to: 0",
                             "Image type set to: 4", "Image slot set to: 1", "Kermit init",
                             "Kermit upload complete", "Install success"}) {
        EXPECT_NE(std::find(dialog.begin(), dialog.end(), line), dialog.end()) << line;
    }
    // These markers are searched in the whole log rather than in tagged lines.
    EXPECT_NE(run.log.find("917 NWP flashed"), std::string::npos);
    EXPECT_NE(run.log.find("917 FW flashed"), std::string::npos);
}

TEST(CoprocScenario, FaultTable) {
    struct Row {
        const char* name;
        vd::Si917Faults faults;
        uint64_t install_ns;
        bool ok;
        std::vector<uint32_t> speeds;
        std::vector<std::pair<const char*, int>> lines;  // dialog lines and how often
    };
    // Starts from default faults and lets a row's setter change only the fields it names.
    auto faults = [](auto set) {
        vd::Si917Faults f;
        set(f);
        return f;
    };
    // Longer than the idle period, so every install wait switches the
    // watchdog to the install time first.
    const uint64_t kInstall = 5000000000ULL;
    // Failing rows end after three attempts, and each attempt that reaches the speed change halves
    // the speed: 921600, 460800, 230400. In these rows sessions limits the fault to the first that
    // many sessions, so "no 0x55 answer, twice" expires twice and succeeds on the third attempt at
    // 230400. With no sessions limit the fault stays and the row fails. The "verdict with the last
    // acknowledgement" row has no fault and an install time of 0, so it succeeds in one attempt
    // without a watchdog expiry.
    const std::vector<Row> rows = {
        {"install fails every time", faults([](auto& f) { f.install_fails = true; }), kInstall, false,
         {921600, 460800, 230400}, {{"Install failed", 3}, {"Kermit upload complete", 3}}},
        {"install fails once", faults([](auto& f) { f.install_fails = true; f.sessions = 1; }), kInstall, true,
         {921600, 460800}, {{"Install failed", 1}, {"Install success", 1}, {"BL baud rate set to 460800", 1}}},
        {"silent after reset", faults([](auto& f) { f.silent_from = vd::Si917Step::Banner; }), kInstall, false,
         {}, {{"Watchdog expired", 3}}},
        {"no 0x55 answer, twice",
         faults([](auto& f) { f.silent_from = vd::Si917Step::BaudAnswer; f.sessions = 2; }), kInstall, true,
         {921600, 460800, 230400}, {{"Watchdog expired", 2}, {"BL baud rate set to 230400", 1}}},
        {"NAK", faults([](auto& f) { f.nak_packet = 3; f.sessions = 1; }), kInstall, true, {921600, 460800},
         {{"Kermit error", 1}, {"Install success", 1}}},
        {"wrong sequence", faults([](auto& f) { f.wrong_seq_packet = 2; f.sessions = 1; }), kInstall, true,
         {921600, 460800}, {{"Kermit error", 1}, {"Install success", 1}}},
        {"dropped byte in an acknowledgement",
         faults([](auto& f) { f.drop_byte_at = vd::Si917Step::Kermit; f.drop_kermit_reply = 2; f.sessions = 1; }),
         kInstall, true, {921600, 460800}, {{"Install success", 1}, {"Setting install timeout to 15 seconds", 1}}},
        {"late verdict", faults([](auto& f) { f.late_verdict_ns = 20000000000ULL; f.sessions = 1; }), kInstall,
         true, {921600, 460800}, {{"Setting install timeout to 15 seconds", 2}, {"Watchdog expired", 1}}},
        {"verdict with the last acknowledgement", vd::Si917Faults{}, 0, true, {921600},
         {{"Install success", 1}, {"Watchdog expired", 0}}},
        // Text without end never lets the idle watchdog fire: the state
        // deadline ends the attempt, after a bounded number of "U"s (7 more
        // here, 2 in the good attempt).
        {"peer keeps talking", faults([](auto& f) { f.chatter = vd::Si917Chatter::Babble; f.sessions = 1; }),
         kInstall, true, {921600, 460800},
         {{"Watchdog expired", 0}, {"State deadline expired, state: 3", 1}, {"New Leader sent: U", 9}}},
        // Every byte comes back instead of an answer.
        {"peer echoes", faults([](auto& f) { f.chatter = vd::Si917Chatter::Echo; }), kInstall, false,
         {921600, 460800, 230400}, {{"Watchdog expired", 3}}},
    };
    const Bytes image = coproc_test::random_bytes(20000, 31);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Board board;
        board.put(kFirmwarePath, image);
        // A new board and model for every row, so no session, image or fault carries over;
        // install_ns is the row's own.
        Coprocessor si917(board, row.install_ns);
        // Faults are set before the run, so they apply from the first session.
        si917->set_faults(row.faults);
        const Outcome out = install(board, false);
        ASSERT_EQ(out.run.reason, VcpuStopCondition) << core_test::crash_report(out.run.log);
        EXPECT_EQ(out.ok, row.ok);
        EXPECT_EQ(speeds(*si917), row.speeds);
        for (const auto& [line, times] : row.lines) EXPECT_EQ(out.count(line), times) << line;
        // A failing row makes three attempts; a passing one makes one per recorded speed, or one
        // if none. "install fails once" has {921600, 460800}, so 2.
        const int attempts = row.ok ? static_cast<int>(row.speeds.empty() ? 1 : row.speeds.size()) : 3;
        int attempt_lines = 0;
        // Counts the stage lines that begin "Attempt ".
        for (const auto& l : out.stage) attempt_lines += l.rfind("Attempt ", 0) == 0;
        EXPECT_EQ(attempt_lines, attempts);
        // Every "Stopping event loop" line must pair with exactly one attempt-ending dialog line:
        // success, failure or a Kermit error.
        EXPECT_EQ(out.count_prefix("Stopping event loop"), out.count("Install success") + out.count("Install failed") +
                                                               out.count("Kermit error"));
        if (row.ok) {
            EXPECT_EQ(si917->image(vd::Si917Image::Firmware), image);
            // The last stage line states the result of the whole install.
            EXPECT_EQ(out.stage.back(), "917 FW flashed");
        } else {
            EXPECT_FALSE(si917->installed(vd::Si917Image::Firmware));
            EXPECT_EQ(out.stage.back(), "917 FW update failed after all retries");
        }
        EXPECT_EQ(si917->mode(), vd::Si917::Mode::Normal);
    }
}

// The card fails part-way through the upload: the image must not go out as
// a complete (short) file, so the coprocessor never installs anything.
TEST(CoprocScenario, CardReadErrorNeverEndsTheFileEarly) {
    Board board;
    // A 200000-byte image keeps the upload going long enough for the fault to strike part-way
    // through it.
    board.put(kFirmwarePath, coproc_test::random_bytes(200000, 41));
    Coprocessor si917(board);
    // The callback is a lambda without captures, so the board reaches it through this context
    // struct.
    struct Progress {
        Board* board;
        bool failed = false;
    } progress{&board};
    const auto callback = [](SlUpdaterProgressPhase phase, uint8_t percent, void* context) {
        Progress* p = static_cast<Progress*>(context);
        // The failed flag makes the CRC fault go in once, at the first upload report of 40% or
        // more.
        if (phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING && percent >= 40 && !p->failed) {
            vd::CardFaults faults;
            faults.crc_error = true;
            p->board->card().set_faults(faults);
            p->failed = true;
        }
    };
    bool ok = true;
    const auto run = board.run([&] { ok = sl_updater_install_image(kFirmwarePath, false, callback, &progress); });
    // The card faults are cleared as soon as the run ends, before any check.
    board.card().set_faults(vd::CardFaults{});
    ASSERT_EQ(run.reason, VcpuStopCondition) << core_test::crash_report(run.log);
    EXPECT_TRUE(progress.failed);
    EXPECT_FALSE(ok);
    const auto dialog = lines_of(run.log, "SlUpdater");
    EXPECT_NE(std::find_if(dialog.begin(), dialog.end(),
                           [](const std::string& l) { return l.rfind("Image read failed at ", 0) == 0; }),
              dialog.end())
        << run.log;
    ASSERT_GE(si917->sessions().size(), 1U);
    // No session may finish its transfer or get a verdict, so a cut-off file never counts as
    // complete.
    for (const auto& session : si917->sessions()) {
        EXPECT_FALSE(session.transfer_done);
        EXPECT_EQ(session.verdict, "");
    }
    EXPECT_FALSE(si917->installed(vd::Si917Image::Firmware));
}

// The same scenario twice, each on a fresh board: the logs are identical to
// the byte (virtual time, speeds, retries and all).
TEST(CoprocScenario, SameScenarioSameLog) {
    // Both passes use a fresh board, the same seed 51 and the same NAK fault on the first session
    // only.
    std::string logs[2];
    for (std::string& log : logs) {
        Board board;
        board.put(kFirmwarePath, coproc_test::random_bytes(30000, 51));
        Coprocessor si917(board);
        vd::Si917Faults faults;
        faults.nak_packet = 2;
        faults.sessions = 1;
        si917->set_faults(faults);
        const Outcome out = install(board, false);
        ASSERT_EQ(out.run.reason, VcpuStopCondition) << core_test::crash_report(out.run.log);
        EXPECT_TRUE(out.ok);
        log = out.run.log;
    }
    // The NAK must show in the log, so the two logs are compared on a run that took the retry
    // path.
    EXPECT_NE(logs[0].find("NAK received"), std::string::npos);
    EXPECT_EQ(logs[0], logs[1]);
}

}  // namespace
