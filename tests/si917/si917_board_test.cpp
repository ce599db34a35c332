// The Si917 model on the virtual board: a test body on the CPU drives its
// reset and boot lines and talks to it through USART2 the way the updater
// does (interrupt reception into a 512-byte stream buffer, blocking
// transmit, speed changes, automatic baud detection on 0x55).
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal.h>
#include <stm32u5xx.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "hal_machine.h"
#include "kermit_packets.h"
#include "si917.h"
#include "si917_host.h"

namespace {

namespace vd = vantrel_devices;
using hal_test::ChipSession;
using hal_test::run;
using kermit_test::Bytes;
using si917_test::attempt;
using si917_test::Attempt;
using si917_test::Host;
using si917_test::Plan;
using si917_test::test_image;

// Reads the whole file as bytes. A file that cannot be opened yields an empty result, since the
// stream iterator starts at its end.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A fixture that places the Si917 model on the virtual board, with its state folder inside the
// chip session's folder.
class Si917Board : public ::testing::Test {
protected:
    // `state_dir` is always replaced with the session's folder, so installed images land there.
    // `load` must succeed before `attach`.
    void make(vd::Si917Config config = {}) {
        config.state_dir = session_.dir() + "/state";
        model_ = std::make_unique<vd::Si917>(config);
        std::string error;
        ASSERT_TRUE(model_->load(&error)) << error;
        model_->attach();
    }
    // `make()` may not have been called, or a test may already have reset `model_`, so detach only
    // a model that exists.
    void TearDown() override {
        if (model_) model_->detach();
    }
    // Runs a body on the virtual CPU that opens the link at 115200 and makes `count` attempts in a
    // row with the same plan. It then resets the chip into normal mode and closes the link. A run
    // that ends other than by the stop condition prints a crash report.
    std::vector<Attempt> run_attempts(const Plan& plan, int count) {
        std::vector<Attempt> attempts;
        const auto result = run([&] {
            Host host;
            host.open(115200);
            for (int i = 0; i < count; i++) attempts.push_back(attempt(host, plan));
            Host::reset(false);
            host.close();
        });
        EXPECT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
        return attempts;
    }
    ChipSession session_;
    std::unique_ptr<vd::Si917> model_;
};

// One model serves all rows, so installs add up and the later rows run against images from the
// earlier ones.
TEST_F(Si917Board, InstallsEachImageThroughTheWholeDialog) {
    struct Row {
        bool radio;
        char speed_key;
        uint32_t baud;
        size_t size;
    } rows[] = {
        {false, '4', 921600, 30000},
        {true, '3', 460800, 12000},
        {false, '2', 230400, 0},  // an empty file is refused
    };
    make();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.baud);
        Plan plan;
        plan.radio = row.radio;
        plan.speed_key = row.speed_key;
        plan.baud = row.baud;
        plan.file = test_image(row.size, row.baud);
        // The install count before each row lets each row check its own effect alone.
        const size_t installs_before = static_cast<size_t>(model_->installs());
        std::vector<Attempt> a = run_attempts(plan, 1);
        ASSERT_EQ(a.size(), 1U);
        // The expected trace has one Y per Kermit packet, numbered by its index, followed by the
        // verdict. The empty file is still transferred but ends with "Failed".
        const size_t packets = kermit_test::transfer(plan.file).size();
        std::string kermit;
        for (size_t i = 0; i < packets; i++) kermit += " Y" + std::to_string(i);
        EXPECT_EQ(a[0].trace, "banner menu speeds 0x55 done next slot send" + kermit +
                                  (row.size ? " verdict:Successful" : " verdict:Failed"));
        // Auto-baud detection on the 0x55 frame must come within 2 % of the chosen speed.
        EXPECT_NEAR(a[0].detected_baud, row.baud, row.baud * 0.02);
        // The verdict comes the install time after the last acknowledgement.
        EXPECT_GE(a[0].verdict_ns - a[0].transfer_end_ns, 3000000000ULL);
        EXPECT_LT(a[0].verdict_ns - a[0].transfer_end_ns, 3010000000ULL);

        const vd::Si917Session& s = model_->sessions().back();
        // These are the keys from `attempt()` in order: NUL, "U" for the banner, "b", the speed
        // key, one "U" each for the auto-baud frame, after 0x55 and after "done", then the image
        // key and the slot digit.
        EXPECT_EQ(s.keys, std::string(1, '\0') + "Ub" + row.speed_key + "UUU" + (row.radio ? "B0" : "41"));
        EXPECT_EQ(s.bauds, std::vector<uint32_t>{row.baud});
        // The slot digit sent decides the slot: 0 for the radio image, 1 for the M4 firmware.
        EXPECT_EQ(s.slot, row.radio ? 0 : 1);
        EXPECT_TRUE(s.transfer_done);
        EXPECT_EQ(s.kermit_error, "");
        const vd::Si917Image kind = row.radio ? vd::Si917Image::Radio : vd::Si917Image::Firmware;
        if (row.size) {
            EXPECT_EQ(static_cast<size_t>(model_->installs()), installs_before + 1);
            EXPECT_EQ(model_->image(kind), plan.file);
            // A successful install is also written to the state folder under `file_name(kind)`.
            EXPECT_EQ(read_file(session_.dir() + "/state/" + vd::Si917::file_name(kind)), plan.file);
        } else {
            EXPECT_EQ(static_cast<size_t>(model_->installs()), installs_before);
        }
        EXPECT_EQ(model_->mode(), vd::Si917::Mode::Normal);
    }
    // Every answer fits the firmware's 512-byte receive buffer.
    EXPECT_LE(model_->largest_burst(), vd::kSi917MaxBurst);
    // The images survive in the state folder for the next model.
    vd::Si917Config config;
    config.state_dir = session_.dir() + "/state";
    vd::Si917 next(config);
    std::string error;
    ASSERT_TRUE(next.load(&error)) << error;
    EXPECT_EQ(next.image(vd::Si917Image::Firmware), test_image(30000, 921600));
    EXPECT_EQ(next.image(vd::Si917Image::Radio), test_image(12000, 460800));
}

TEST_F(Si917Board, ThePromptsComeOneAnswerAtATime) {
    make();
    std::string before_u, after_u;
    const auto result = run([&] {
        Host host;
        host.open(115200);
        Host::reset(true);
        // Without a key, nothing follows the banner for the whole 500 ms.
        host.drain(500);  // nothing but the banner, however long one waits
        before_u = host.rx;
        host.send("U");
        host.drain(500);
        // Keeps only what arrived after the "U", by cutting off the banner received before it.
        after_u = host.rx.substr(before_u.size());
        host.close();
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    EXPECT_EQ(before_u, "\r\nSi917 Bootloader\r\nEnter 'U' to continue\r\n");
    EXPECT_EQ(after_u,
              "\r\nB Burn NWP Firmware\r\n4 Burn M4 Firmware\r\nb Change UART Baud Rate\r\nEnter Next Command");
}

// Each row holds reset low for 20 ms with the boot line low, driven high, or released. Only a low
// boot line may lead into the bootloader.
TEST_F(Si917Board, TheLinesChooseBootloaderNormalModeOrReset) {
    make();
    struct Seen {
        vd::Si917::Mode held, after;
        std::string rx;
    };
    std::vector<Seen> seen;
    const auto result = run([&] {
        Host host;
        host.open(115200);
        const GpioPin rst = {GPIOA, 1U << 4}, boot = {GPIOC, 1U << 7};
        // Boot line low, high, and released to the chip's own pull-up.
        for (int row = 0; row < 3; row++) {
            // `skip_all` and `from` limit both matching and the recorded text to this row's bytes.
            host.skip_all();
            const size_t from = host.rx.size();
            // Both output latches are set high before the pins become outputs, so turning them
            // into outputs does not pull either line low for a moment.
            GPIOA->BSRR = 1U << 4;
            GPIOC->BSRR = 1U << 7;
            mivo_hal_gpio_init_simple(&rst, GpioModeOutputPushPull);
            mivo_hal_gpio_init_simple(&boot, row == 2 ? GpioModeAnalog : GpioModeOutputPushPull);
            // Only row 0 drives the boot line low. Row 1 keeps it driven high, and row 2 leaves it
            // as an analog pin.
            if (row == 0) GPIOC->BRR = 1U << 7;
            GPIOA->BRR = 1U << 4;
            mivo_delay_ms(20);
            Seen s;
            s.held = model_->mode();
            // Let go by turning the pin into an analog pin rather than driving it high.
            mivo_hal_gpio_init_simple(&rst, GpioModeAnalog);
            host.drain(200);
            s.after = model_->mode();
            s.rx = host.rx.substr(from);
            seen.push_back(s);
        }
        host.close();
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    ASSERT_EQ(seen.size(), 3U);
    // While reset is held low the model is in Reset in every row, whatever the boot line does.
    for (const Seen& s : seen) EXPECT_EQ(s.held, vd::Si917::Mode::Reset);
    EXPECT_EQ(seen[0].after, vd::Si917::Mode::Bootloader);
    EXPECT_NE(seen[0].rx.find("Enter 'U'"), std::string::npos);
    for (int i = 1; i < 3; i++) {
        EXPECT_EQ(seen[i].after, vd::Si917::Mode::Normal) << i;
        EXPECT_EQ(seen[i].rx, "") << i;
    }
    // Only the bootloader row opened a session; the normal-mode boots add none.
    EXPECT_EQ(model_->sessions().size(), 1U);
}

TEST_F(Si917Board, AWrongSpeedGarblesBothWays) {
    make();
    std::string banner_at_wrong_speed;
    bool answered_wrong = true, answered_right = false;
    const auto result = run([&] {
        Host host;
        // The host listens at 921600 while the bootloader talks at 115200, so the banner arrives
        // as garbled bytes.
        host.open(921600);  // the bootloader starts at 115200
        Host::reset(true);
        host.drain(100);
        banner_at_wrong_speed = host.rx;
        host.set_baud(115200);
        host.skip_all();
        host.send("U");
        host.wait_for("Change UART Baud Rate\r\n");
        host.send("b");
        host.wait_for("5 115200\r\n");
        host.send("4");
        // After the speed key the chip listens at 921600 while the host still sends at 115200. The
        // "U" therefore reaches the chip as some other byte, and the chip sends no 0x55.
        host.send("U");  // still at 115200: garbage at 921600
        answered_wrong = host.wait_for("\x55", 100);
        host.set_baud(921600);
        host.send("U");
        answered_right = host.wait_for("\x55", 100);
        host.close();
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    EXPECT_FALSE(banner_at_wrong_speed.empty());
    EXPECT_EQ(banner_at_wrong_speed.find("Enter"), std::string::npos) << banner_at_wrong_speed;
    EXPECT_FALSE(answered_wrong);
    EXPECT_TRUE(answered_right);
    const std::string& keys = model_->sessions().back().keys;
    ASSERT_GE(keys.size(), 2U);
    // The chip's second-to-last key is the garbled "U". The last key is the "U" sent at the
    // matching speed.
    EXPECT_NE(keys[keys.size() - 2], 'U');  // the garbled one
    EXPECT_EQ(keys.back(), 'U');
}

// Builds a default `Si917Faults` and lets a lambda set fields, so each row can state its faults
// inline.
vd::Si917Faults faults(std::function<void(vd::Si917Faults&)> set) {
    vd::Si917Faults f;
    set(f);
    return f;
}

TEST_F(Si917Board, FaultSwitches) {
    const std::string upto_send = "banner menu speeds 0x55 done next slot send";
    std::string acks;
    // The expected ACKs for the 10000-byte image every row sends: one Y per packet that
    // `transfer()` makes.
    for (size_t i = 0; i < kermit_test::transfer(test_image(10000, 7)).size(); i++) acks += " Y" + std::to_string(i);
    const std::string ok = upto_send + acks + " verdict:Successful";
    struct Row {
        const char* name;
        vd::Si917Faults faults;
        int attempts;
        std::vector<std::string> traces;
        std::function<void(const std::vector<Attempt>&, const vd::Si917&)> check;
    } rows[] = {
        {"silent from the start", faults([](auto& f) { f.silent_from = vd::Si917Step::Banner; }), 1, {""}, nullptr},
        {"silent from the upload prompt", faults([](auto& f) { f.silent_from = vd::Si917Step::SendPrompt; }), 1,
         {"banner menu speeds 0x55 done next slot"}, nullptr},
        {"silent only in the first session",
         faults([](auto& f) {
             // With `sessions` set to 1, only the first session stays silent, so the second
             // attempt of this row runs through to a successful install.
             f.silent_from = vd::Si917Step::Banner;
             f.sessions = 1;
         }),
         2, {"", ok}, nullptr},
        {"NAK for the first data packet", faults([](auto& f) { f.nak_packet = 2; }), 1, {upto_send + " Y0 Y1 N2"},
         nullptr},
        {"file header acknowledged with a wrong number", faults([](auto& f) { f.wrong_seq_packet = 1; }), 1,
         {upto_send + " Y0 Y2"}, nullptr},
        {"failed install", faults([](auto& f) { f.install_fails = true; }), 1,
         {upto_send + acks + " verdict:Failed"},
         [](const std::vector<Attempt>&, const vd::Si917& m) {
             EXPECT_FALSE(m.installed(vd::Si917Image::Firmware));
         }},
        {"a byte of the speed list lost", faults([](auto& f) { f.drop_byte_at = vd::Si917Step::BaudMenu; }), 1,
         {"banner menu"}, nullptr},
        {"a byte of the Send-Init ACK lost",
         faults([](auto& f) {
             // Drops a byte of the reply to Kermit packet 0. The Y0 arrives with a wrong check,
             // marked "!", and the attempt stops there.
             f.drop_byte_at = vd::Si917Step::Kermit;
             f.drop_kermit_reply = 0;
         }),
         1, {upto_send + " Y0!"}, nullptr},
        {"late verdict", faults([](auto& f) { f.late_verdict_ns = 20000000000ULL; }), 1, {ok},
         [](const std::vector<Attempt>& a, const vd::Si917&) {
             // The delay of 20 s comes on top of the usual 3 s install time. `verdict_wait_ms` of
             // 60000 is long enough to see it.
             EXPECT_GE(a[0].verdict_ns - a[0].transfer_end_ns, 23000000000ULL);
         }},
        {"echo instead of answers", faults([](auto& f) { f.chatter = vd::Si917Chatter::Echo; }), 1,
         {"banner menu speeds 0x55"},
         [](const std::vector<Attempt>& a, const vd::Si917&) {
             // Each "U" came straight back.
             EXPECT_EQ(a[0].after_speed_key, "UU");
         }},
        {"endless text at the old speed", faults([](auto& f) { f.chatter = vd::Si917Chatter::Babble; }), 1,
         {"banner menu speeds"},
         [](const std::vector<Attempt>& a, const vd::Si917& m) {
             // 3.2 s of garbage at the new speed: no prompt, no 0x55, no end.
             EXPECT_GT(a[0].after_speed_key.size(), 10000U);
             // No 0x55 ever comes, so auto-baud detection and the wait for it both fail. The model
             // still recorded the one speed change to 921600.
             EXPECT_EQ(a[0].after_speed_key.find('\x55'), std::string::npos);
             EXPECT_EQ(m.sessions().back().bauds, std::vector<uint32_t>{921600});
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new model for each row, with that row's faults set before any attempt.
        make();
        model_->set_faults(row.faults);
        Plan plan;
        plan.file = test_image(10000, 7);
        std::vector<Attempt> a = run_attempts(plan, row.attempts);
        std::vector<std::string> traces;
        for (const Attempt& one : a) traces.push_back(one.trace);
        EXPECT_EQ(traces, row.traces);
        if (row.check) row.check(a, *model_);
        // Detaching and resetting here means the next `make()` starts fresh and `TearDown` has no
        // second model to detach.
        model_->detach();
        model_.reset();
        // Removes the firmware state file so an install in one row is not loaded by the next row's
        // model.
        std::filesystem::remove_all(session_.dir() + "/state/si917_firmware.rps");
    }
}

// What load() finds in the state folder: images it keeps, or a clear refusal
// of anything that is not a regular file (nothing read blocks or throws).
TEST(Si917State, StateFilesThatAreNotRegularFilesAreRefused) {
    // Each row puts something that is not a regular file at the radio image's path. `load` must
    // fail with the path and a message naming what it found.
    struct Row {
        const char* make;  // shell command, the file's path appended
        const char* message;
    } rows[] = {
        {"mkdir", "is a folder, not a state file"},
        {"mkfifo", "is a FIFO, not a state file"},
        {"ln -s /dev/zero", "is a character device, not a state file"},
        {"ln -s /nonexistent/image", "is a symlink to nothing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.make);
        // `mkdtemp` replaces the six X with a unique name and creates that folder, so rows never
        // share state.
        char pattern[] = "/tmp/si917_state_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string dir = pattern;
        {
            // A regular firmware file sits beside it, so the refusal comes only from the radio
            // path.
            std::ofstream keep(dir + "/" + vd::Si917::file_name(vd::Si917Image::Firmware), std::ios::binary);
            keep << "M4";
        }
        const std::string path = dir + "/" + vd::Si917::file_name(vd::Si917Image::Radio);
        // The row's shell command creates the odd entry at the radio path and must exit with 0.
        ASSERT_EQ(std::system((std::string(row.make) + " " + path).c_str()), 0);
        vd::Si917Config config;
        config.state_dir = dir;
        vd::Si917 model(config);
        std::string error;
        EXPECT_FALSE(model.load(&error));
        // The whole error text must match exactly: the path, a space, then the message.
        EXPECT_EQ(error, path + " " + row.message);
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
