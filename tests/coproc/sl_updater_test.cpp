// The coprocessor updater on the virtual board: the reset lines, what a run
// does when nothing answers, and dialog details against a scripted
// bootloader that says exactly what each test needs.
#include <gtest/gtest.h>

#include <mivo/core.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_power.h>
#include <sl_updater/sl_updater.h>
#include <stm32u5xx.h>
#include <vcpu.h>

#include "coproc_board.h"
#include "kermit_wire.h"

namespace {

using coproc_test::Board;
using coproc_test::Bytes;
using coproc_test::lines_of;

// Levels of PA4 (reset) and PC7 (boot strap) every millisecond.
struct PinTrace {
    std::string rst, swo;  // one character per sample: '1' or '0'
    uint64_t end_ns = 0;
    static void sample(void* context) {
        PinTrace* t = static_cast<PinTrace*>(context);
        t->rst.push_back(vantrel_chip::chip_gpio_output(0, 4) ? '1' : '0');
        t->swo.push_back(vantrel_chip::chip_gpio_output(2, 7) ? '1' : '0');
        if (vcpu_time_ns() + 1000000 < t->end_ns) vcpu_event_schedule(vcpu_time_ns() + 1000000, sample, t);
    }
};

// Runs of equal levels; a delay may end on the next kernel tick, so each
// run may be a sample longer than asked (and the next one shorter).
using Runs = std::vector<std::pair<char, int>>;
Runs runs(const std::string& s) {
    Runs out;
    for (size_t i = 0; i < s.size();) {
        size_t j = i;
        while (j < s.size() && s[j] == s[i]) j++;
        out.emplace_back(s[i], static_cast<int>(j - i));
        i = j;
    }
    return out;
}

void expect_runs(const std::string& trace, const Runs& expected) {
    const Runs got = runs(trace);
    ASSERT_EQ(got.size(), expected.size()) << trace;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].first, expected[i].first) << trace;
        EXPECT_NEAR(got[i].second, expected[i].second, 2) << trace;
    }
}

TEST(Si917Reset, BootloaderAndNormalResetSequences) {
    struct Case {
        bool bootloader;
        uint64_t duration_ms;
        Runs rst;  // levels in ms after the call, sampled every ms from 0.5 ms
        Runs swo;
    };
    // The reset pulse is 20 ms; the bootloader gets 150 ms more with the
    // strap low, and both lines are released at the end.
    const Case cases[] = {
        {true, 170, {{'0', 20}, {'1', 150}}, {{'0', 170}}},
        {false, 20, {{'0', 20}}, {{'1', 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bootloader ? "bootloader" : "normal");
        hal_test::ChipSession session;
        PinTrace trace;
        uint64_t took_ns = 0;
        uint32_t moder_a = 0, moder_c = 0;
        const auto result = hal_test::run([&] {
            const uint64_t start = vcpu_time_ns();
            trace.end_ns = start + c.duration_ms * 1000000;
            vcpu_event_schedule(start + 500000, PinTrace::sample, &trace);
            mivo_hal_power_reset_917(c.bootloader);
            took_ns = vcpu_time_ns() - start;
            moder_a = GPIOA->MODER;
            moder_c = GPIOC->MODER;
        });
        ASSERT_EQ(result.reason, VcpuStopCondition) << core_test::crash_report(result.log);
        EXPECT_NEAR(static_cast<double>(took_ns), c.duration_ms * 1e6, 2.5e6);
        expect_runs(trace.rst, c.rst);
        expect_runs(trace.swo, c.swo);
        EXPECT_EQ((moder_a >> 8) & 3U, 3U) << "PA4 released (analog)";
        EXPECT_EQ((moder_c >> 14) & 3U, 3U) << "PC7 released (analog)";
    }
}

TEST(SlUpdaterStage, MissingImageFailsEveryAttemptAtOnce) {
    Board board;
    bool ok = true;
    uint64_t took_ns = 0;
    const auto result = board.run([&] {
        const uint64_t start = vcpu_time_ns();
        ok = sl_updater_install_image("/ext/si917/missing.rps", false, nullptr, nullptr);
        took_ns = vcpu_time_ns() - start;
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << core_test::crash_report(result.log);
    EXPECT_FALSE(ok);
    EXPECT_LT(took_ns, 1000000000ULL);
    const std::vector<std::string> expected = {
        "Starting 917 FW update from: /ext/si917/missing.rps",
        "Attempt 1/3 for 917 FW update (baud_throttle_ratio: 0)",
        "917 FW update attempt 1 failed",
        "Attempt 2/3 for 917 FW update (baud_throttle_ratio: 1)",
        "917 FW update attempt 2 failed",
        "Attempt 3/3 for 917 FW update (baud_throttle_ratio: 2)",
        "917 FW update attempt 3 failed",
        "917 FW update failed after all retries",
    };
    EXPECT_EQ(lines_of(result.log, "UpdExecTask"), expected);
    const auto dialog = lines_of(result.log, "SlUpdater");
    EXPECT_EQ(std::count(dialog.begin(), dialog.end(), "Failed to open firmware file"), 3);
}

// Nothing on USART2: each attempt resets the coprocessor into its
// bootloader, sends one NUL, and ends by the idle watchdog after 3 s.
TEST(SlUpdaterStage, SilentCoprocessorEndsEachAttemptByTheWatchdog) {
    Board board;
    board.put("/ext/si917/fw.rps", coproc_test::random_bytes(1000, 1));
    hal_test::RecordingPeer usart2;
    vantrel_chip::chip_serial_attach(1, &usart2);
    bool ok = true;
    uint64_t took_ns = 0;
    const auto result = board.run([&] {
        const uint64_t start = vcpu_time_ns();
        ok = sl_updater_install_image("/ext/si917/fw.rps", true, nullptr, nullptr);
        took_ns = vcpu_time_ns() - start;
    });
    vantrel_chip::chip_serial_attach(1, nullptr);
    ASSERT_EQ(result.reason, VcpuStopCondition) << core_test::crash_report(result.log);
    EXPECT_FALSE(ok);
    const auto dialog = lines_of(result.log, "SlUpdater");
    EXPECT_EQ(std::count(dialog.begin(), dialog.end(), "Watchdog expired"), 3);
    ASSERT_EQ(usart2.frames.size(), 3U);
    for (const auto& frame : usart2.frames) {
        EXPECT_EQ(frame.data, 0x00);
        EXPECT_NEAR(frame.baud, 115200.0, 115.2);
    }
    // Three times: reset into the bootloader (170 ms), 3 s of silence, reset
    // into normal mode (20 ms).
    EXPECT_NEAR(static_cast<double>(took_ns), 3 * 3.19e9, 0.05e9);
    EXPECT_EQ(lines_of(result.log, "UpdExecTask").back(), "917 NWP update failed after all retries");
}

// A stand-in for the bootloader that says exactly what a test wants: per
// bootloader entry, a text some time after the reset is let go and answers
// to expected keys in order (other bytes, and a "U" that comes while it is
// still talking, get none), optionally followed by a
// Kermit receiver that acknowledges every packet and puts a verdict right
// behind its last acknowledgement; and a text as the reset line goes low
// again after an entry (a chip printing while it goes down). Every byte it
// receives is kept with the entry it came in.
class ScriptedBootloader : public vantrel_chip::SerialPeer {
public:
    struct Entry {
        std::string banner;
        std::vector<std::pair<uint8_t, std::string>> answers;
        bool kermit_after = false;  // a Kermit receiver once every answer was given
        std::string verdict;        // sent with the acknowledgement of the break
        bool answer_ahead = false;  // ... or with those of "Z" and "B", right after the last data packet
    };
    std::vector<Entry> entries;
    std::string on_reset;
    std::vector<std::string> keys;  // per entry
    kermit_wire::Bytes received_file;

    ScriptedBootloader() {
        vantrel_chip::chip_serial_attach(1, this);
        vantrel_chip::chip_gpio_watch(0, 4, &ScriptedBootloader::reset_line, this);
    }
    ~ScriptedBootloader() override {
        vantrel_chip::chip_gpio_watch(0, 4, nullptr, nullptr);
        vantrel_chip::chip_serial_attach(1, nullptr);
    }
    void on_frame(int, const vantrel_chip::SerialFrame& frame) override {
        if (keys.empty()) return;
        const uint8_t byte = static_cast<uint8_t>(frame.data);
        const size_t entry = keys.size() - 1;
        if (entry >= entries.size()) return;
        const Entry& e = entries[entry];
        if (next_answer_ == e.answers.size() && e.kermit_after) {
            kermit_byte(byte, e);
            return;
        }
        keys.back().push_back(static_cast<char>(byte));
        // Like the bootloader, it takes no "U" while it is still talking (the
        // firmware sends one for every piece of text around the speed change).
        if (byte == 'U' && vantrel_chip::chip_serial_line_idle_ns(1) > vcpu_time_ns()) return;
        if (next_answer_ < e.answers.size() && e.answers[next_answer_].first == byte) {
            say(e.answers[next_answer_++].second);
        }
    }

private:
    void say(const std::string& text) {
        if (!text.empty()) {
            vantrel_chip::chip_serial_send(1, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 115200);
        }
    }
    void kermit_byte(uint8_t byte, const Entry& e) {
        if (packet_.empty() && byte != 0x01) return;
        packet_.push_back(byte);
        if (byte != 0x0D) return;
        std::string error;
        const auto packets = kermit_wire::split(packet_, &error);
        if (!error.empty() || packets.size() != 1) return;  // a CR inside the data: keep going
        packet_.clear();
        const kermit_wire::Packet& p = packets[0];
        if (p.type == 'D') {
            const auto plain = kermit_wire::decode(p.data, &error);
            received_file.insert(received_file.end(), plain.begin(), plain.end());
        }
        if (answered_ahead_) return;  // "Z" and "B" were acknowledged already
        std::string reply;
        auto ack = [&](int seq, const kermit_wire::Bytes& data) {
            const auto bytes = kermit_wire::packet('Y', seq % 64, data);
            reply.append(bytes.begin(), bytes.end());
        };
        ack(p.seq, p.type == 'S' ? kermit_wire::init_params(94, 9024) : kermit_wire::Bytes{});
        // The last data packet (shorter than a full read) gets the answers to
        // "Z" and "B" and the verdict in the same burst.
        if (e.answer_ahead && p.type == 'D' && received_file.size() < 4512) {
            ack(p.seq + 1, {});
            ack(p.seq + 2, {});
            reply += e.verdict;
            answered_ahead_ = true;
        }
        if (p.type == 'B') reply += e.verdict;
        say(reply);
    }
    static void reset_line(void* context) {
        auto* self = static_cast<ScriptedBootloader*>(context);
        const auto rst = vantrel_chip::chip_gpio_drive(0, 4);
        if (rst == vantrel_chip::PinDrive::Low) {
            if (!self->in_reset_ && self->keys.size() > self->reset_texts_) {
                self->reset_texts_ = self->keys.size();
                self->say(self->on_reset);
            }
            self->in_reset_ = true;
            return;
        }
        if (!self->in_reset_) return;
        self->in_reset_ = false;
        if (vantrel_chip::chip_gpio_drive(2, 7) != vantrel_chip::PinDrive::Low) return;
        self->keys.emplace_back();
        self->next_answer_ = 0;
        self->packet_.clear();
        self->answered_ahead_ = false;
        const size_t entry = self->keys.size() - 1;
        if (entry < self->entries.size()) {
            self->banner_ = self->entries[entry].banner;
            vcpu_event_schedule(vcpu_time_ns() + 20000000, &ScriptedBootloader::banner, self);
        }
    }
    static void banner(void* context) {
        auto* self = static_cast<ScriptedBootloader*>(context);
        self->say(self->banner_);
    }
    bool in_reset_ = false;
    size_t reset_texts_ = 0;  // entries whose ending text was said
    size_t next_answer_ = 0;
    bool answered_ahead_ = false;
    kermit_wire::Bytes packet_;
    std::string banner_;
};

// The received text is searched by its length: NUL bytes (a garbled byte at
// a speed change reads as one) before a prompt do not hide it.
TEST(SlUpdaterDialog, PromptsAfterNulBytesAreFound) {
    Board board;
    board.put("/ext/si917/fw.rps", coproc_test::random_bytes(100, 2));
    ScriptedBootloader bootloader;
    bootloader.entries = {{std::string("\0\xff\0Enter 'U' to continue\r\n", 26),
                           {{'U', std::string("\r\n\0b Change UART Baud Rate\r\n", 28)}},
                           false,
                           "",
                           false}};
    Si917BootloaderState state = Si917BootloaderStateInit;
    const auto result = board.run([&] {
        SlUpdater* updater = sl_updater_alloc();
        EXPECT_FALSE(sl_updater_run(updater, "/ext/si917/fw.rps", false, 15, 0));
        state = sl_updater_get_state(updater);
        sl_updater_free(updater);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << core_test::crash_report(result.log);
    ASSERT_EQ(bootloader.keys.size(), 1U);
    EXPECT_EQ(bootloader.keys[0], std::string("\0Ub", 3));
    EXPECT_EQ(state, Si917BootloaderStateChangeBaudRate);
}

// What arrives after an attempt ended (here, text the coprocessor prints as
// it is reset at the end of the attempt) must not be taken as an answer by
// the next attempt.
TEST(SlUpdaterDialog, NothingOfAnAttemptReachesTheNext) {
    Board board;
    board.put("/ext/si917/fw.rps", coproc_test::random_bytes(100, 3));
    ScriptedBootloader bootloader;
    bootloader.entries = {{"Enter 'U' to continue\r\n", {}, false, "", false}, {"", {}, false, "", false}};
    bootloader.on_reset = "Enter 'U' to continue\r\nChange UART Baud Rate\r\n";
    const auto result = board.run([&] {
        SlUpdater* updater = sl_updater_alloc();
        EXPECT_FALSE(sl_updater_run(updater, "/ext/si917/fw.rps", false, 15, 0));
        EXPECT_FALSE(sl_updater_run(updater, "/ext/si917/fw.rps", false, 15, 1));
        EXPECT_EQ(sl_updater_get_state(updater), Si917BootloaderStateInit);
        sl_updater_free(updater);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << core_test::crash_report(result.log);
    ASSERT_EQ(bootloader.keys.size(), 2U);
    EXPECT_EQ(bootloader.keys[0], std::string("\0U", 2));
    EXPECT_EQ(bootloader.keys[1], std::string("\0", 1)) << "the second attempt answered old text";
}

// A verdict that comes in the same piece of text as the last
// acknowledgement is taken: Kermit gets only its own bytes and the install
// wait looks at the rest at once. The receiver here acknowledges "Z" and "B"
// ahead, so the last three answers and the verdict come as one burst while
// the sender is still busy with the last data packet.
TEST(SlUpdaterDialog, VerdictRightBehindTheLastAcknowledgement) {
    Board board;
    const Bytes image = coproc_test::random_bytes(3000, 4);
    board.put("/ext/si917/fw.rps", image);
    ScriptedBootloader bootloader;
    // At 115200 (throttle 3) the speed stays, so the script needs no speed
    // change of its own.
    bootloader.entries = {{"Enter 'U' to continue\r\n",
                           {{'U', "b Change UART Baud Rate\r\nEnter Next Command"},
                            {'b', "0 9600\r\n5 115200\r\n"},
                            {'5', ""},
                            {'U', "\x55"},
                            {'U', "\r\nBaud Rate was updated successfully!"},
                            {'U', "\r\nEnter Next Command"},
                            {'4', "\r\nEnter M4 Image No(1-f)"},
                            {'1', "\r\nSend MCU firmware(*.rps)"}},
                           true,
                           "\r\nUpgradation Successful\r\n",
                           true}};
    bool ok = false;
    const auto result = board.run([&] {
        SlUpdater* updater = sl_updater_alloc();
        ok = sl_updater_run(updater, "/ext/si917/fw.rps", false, 15, 3);
        sl_updater_free(updater);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << core_test::crash_report(result.log);
    EXPECT_TRUE(ok) << result.log;
    EXPECT_TRUE(bootloader.received_file == image);
    const auto dialog = lines_of(result.log, "SlUpdater");
    EXPECT_NE(std::find(dialog.begin(), dialog.end(), "Install success"), dialog.end());
    EXPECT_EQ(std::find(dialog.begin(), dialog.end(), "Watchdog expired"), dialog.end());
}

}  // namespace
