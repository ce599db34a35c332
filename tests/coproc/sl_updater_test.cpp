// The coprocessor updater on the virtual board: the reset lines, and what a
// run does when nothing or a silent coprocessor answers.
#include <gtest/gtest.h>

#include <mivo/core.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_power.h>
#include <sl_updater/sl_updater.h>
#include <stm32u5xx.h>
#include <vcpu.h>

#include "coproc_board.h"

namespace {

using coproc_test::Board;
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

}  // namespace
