// The front panel's LED driver link against the LED matrix model on OCTOSPI1:
// the chips' registers after start-up, every LED's PWM value after an
// upload, the link's timing, and a link or DMA that cannot serve the driver.
#include <front_display/front_display_driver.h>
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_dma.h>
#include <stm32u5xx.h>

#include <vector>

#include "hal_machine.h"
#include "led_matrix.h"

namespace {

namespace vd = vantrel_devices;
using hal_test::crash_report;

class FrontDriver : public ::testing::Test {
protected:
    hal_test::ChipSession session;
    vd::LedMatrix panel;
    void SetUp() override { panel.attach(); }
    void TearDown() override { panel.detach(); }
};

// Starts an armed upload the way the scan's timer interrupt does, and waits
// for its completion.
bool upload(const uint8_t* frame) {
    if (!front_display_driver_send_frame(frame)) return false;
    front_display_driver_send_buf_start();
    const uint32_t start = mivo_get_tick();
    while (front_display_driver_instance()->upload_running) {
        if (mivo_get_tick() - start > 20) return false;
        mivo_delay_tick(1);
    }
    return true;
}

std::vector<uint8_t> pattern_frame() {
    std::vector<uint8_t> f(FRONT_DISPLAY_FRAME_SIZE);
    for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint8_t>((i * 37 + i / 216) & 0xFF);
    return f;
}

TEST_F(FrontDriver, StartUpWritesTheFiveRegistersIntoEveryChip) {
    bool ok = false;
    const auto result = hal_test::run([&] { ok = front_display_driver_init(100); });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    ASSERT_TRUE(ok) << result.log;
    std::vector<int> seen;
    for (const auto& c : panel.commands()) seen.push_back(c.command);
    const std::vector<int> expect = {14, 4, 14, 6, 14, 8, 14, 10, 14, 12};
    EXPECT_EQ(seen, expect);
    const uint16_t cfg[4][3] = {{0x1730, 0x1730, 0x1730}, {0x7FFF, 0x73FF, 0x5FFF}, {0x41F7, 0x41F7, 0x41F7},
                                {0x4001, 0x4001, 0x4001}};
    for (int chip = 0; chip < 3; chip++)
        for (int reg = 1; reg <= 4; reg++)
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(panel.config(chip, reg, i), cfg[reg - 1][i]) << "chip " << chip << " cfg" << reg << "[" << i << "]";
    EXPECT_TRUE(panel.output_enabled());
}

// Every LED holds the gamma value of its byte of the frame; brightness 0
// still sends whole frames, of zeros; above 100 counts as 100.
TEST_F(FrontDriver, EveryLedHoldsTheGammaValueOfItsByte) {
    const std::vector<uint8_t> frame = pattern_frame();
    for (uint8_t brightness : {uint8_t{100}, uint8_t{0}, uint8_t{37}, uint8_t{180}}) {
        vd::LedMatrix& led = panel;
        led.power_on_reset();
        uint16_t lut[256];
        front_display_gamma_lut_generate(lut, brightness, FRONT_DISPLAY_GAMMA);
        bool ok = false;
        const auto result = hal_test::run([&] { ok = front_display_driver_init(brightness) && upload(frame.data()); });
        ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
        ASSERT_TRUE(ok) << result.log;
        ASSERT_EQ(led.data_latches(), 384U);
        ASSERT_EQ(led.streams().back().bytes, 13824U);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 72; x++)
                for (int c = 0; c < 3; c++)
                    ASSERT_EQ(led.pwm(x, y, c), lut[frame[static_cast<size_t>((y * 72 + x) * 3 + c)]])
                        << "brightness " << int(brightness) << " LED " << x << "," << y << " colour " << c;
    }
}

// 13824 bytes on two lines at 20 MHz: 55296 clocks, 2.7648 ms.
TEST_F(FrontDriver, UploadTakesItsWireTime) {
    const std::vector<uint8_t> frame = pattern_frame();
    const auto result = hal_test::run([&] { ASSERT_TRUE(front_display_driver_init(100) && upload(frame.data())); });
    ASSERT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
    const auto& s = panel.streams().back();
    EXPECT_EQ(s.bytes, 13824U);
    EXPECT_NEAR(static_cast<double>(s.end_ns - s.start_ns), 2764800.0, 1000.0);
    // Register writes: 40 bytes each, 8 us.
    EXPECT_NEAR(static_cast<double>(panel.streams().front().end_ns - panel.streams().front().start_ns), 8000.0, 100.0);
}

// The allocator's channel is used as given: channel 0 is a channel like any
// other; with none free the driver says so and touches nobody's channel.
TEST_F(FrontDriver, UsesTheChannelItGetsAndNoneWhenAllAreTaken) {
    const std::vector<uint8_t> frame = pattern_frame();
    uint32_t got = 99;
    bool ok = false;
    const auto on_zero = hal_test::run([&] {
        uint32_t ch;
        for (int i = 0; i < 11; i++) mivo_hal_dma_allocate_gpdma_channel(&ch);  // 11 .. 1 taken
        ok = front_display_driver_init(100) && upload(frame.data());
        got = front_display_driver_instance()->dma_channel;
    });
    ASSERT_EQ(on_zero.reason, VcpuStopCondition) << crash_report(on_zero.log);
    EXPECT_TRUE(ok) << on_zero.log;
    EXPECT_EQ(got, 0U);
    EXPECT_EQ(panel.data_latches(), 384U);

    panel.power_on_reset();
    uint32_t other_ctr2 = 0;
    bool refused = true, sent = true;
    const auto none = hal_test::run([&] {
        uint32_t ch = 0;
        while (mivo_hal_dma_allocate_gpdma_channel(&ch)) GPDMA1_Channel(ch)->CTR2 = 0x55;  // someone's setup
        refused = !front_display_driver_init(100);
        sent = front_display_driver_send_frame(frame.data());
        for (uint32_t n = 0; n < 12; n++) other_ctr2 |= GPDMA1_Channel(n)->CTR2 ^ 0x55U;
    });
    ASSERT_EQ(none.reason, VcpuStopCondition) << crash_report(none.log);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(sent);
    EXPECT_EQ(other_ctr2, 0U);
    EXPECT_NE(none.log.find("No free DMA channel for the stream"), std::string::npos);
}

// Waits that cannot end must not hold the thread: a DMA that never finishes a
// register write, a scan that never arms an upload.
TEST_F(FrontDriver, WaitsThatCannotEndGiveUpWithALog) {
    bool init_ok = true;
    const auto dead_dma = hal_test::run([&] {
        RCC->AHB1ENR = RCC->AHB1ENR & ~RCC_AHB1ENR_GPDMA1EN;  // the controller stops answering
        init_ok = front_display_driver_init(100);
    });
    ASSERT_EQ(dead_dma.reason, VcpuStopCondition) << crash_report(dead_dma.log);
    EXPECT_FALSE(init_ok);
    EXPECT_NE(dead_dma.log.find("write timed out"), std::string::npos) << dead_dma.log;

    panel.power_on_reset();
    bool started = true;
    uint32_t elapsed = 0;
    const auto no_scan = hal_test::run([&] {
        ASSERT_TRUE(front_display_driver_init(100));
        const uint32_t t0 = mivo_get_tick();
        started = front_display_driver_start();  // the scan never runs: nothing starts the upload
        elapsed = mivo_get_tick() - t0;
    });
    ASSERT_EQ(no_scan.reason, VcpuStopCondition) << crash_report(no_scan.log);
    EXPECT_FALSE(started);
    EXPECT_LT(elapsed, 1000U);
    EXPECT_NE(no_scan.log.find("Start-up: 0 of 10 refreshes"), std::string::npos) << no_scan.log;
}

}  // namespace
