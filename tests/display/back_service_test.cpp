// The back display service on the virtual board: frames from back_display_draw
// reach the SSD1320 model only right after its frame-sync pulse, packed with
// the left pixel in the low nibble, and the panel then shows them in 16 grey
// levels.
#include <back_display/back_display.h>
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <ssd1320/ssd1320.h>

#include <vector>

#include "back_pattern.h"
#include "back_table.h"
#include "hal_machine.h"
#include "ssd1320.h"

namespace {

namespace vd = vantrel_devices;
using Bytes = std::vector<uint8_t>;

Bytes pattern_frame(uint8_t shift) {
    Bytes f(BACK_DISPLAY_L8_BYTES);
    for (uint32_t y = 0; y < BACK_DISPLAY_HEIGHT; y++)
        for (uint32_t x = 0; x < BACK_DISPLAY_WIDTH; x++)
            f[y * BACK_DISPLAY_WIDTH + x] = static_cast<uint8_t>(back_pattern_pixel(x, y) + shift);
    return f;
}

// What the panel memory must hold for an L8 frame.
Bytes packed(const Bytes& f) {
    Bytes p(BACK_DISPLAY_L4_BYTES);
    for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>((f[2 * i] >> 4) | (f[2 * i + 1] & 0xF0));
    return p;
}

std::vector<const vd::Ssd1320Entry*> data_entries(const vd::Ssd1320& panel) {
    std::vector<const vd::Ssd1320Entry*> out;
    for (const auto& e : panel.log())
        if (e.data) out.push_back(&e);
    return out;
}

class BackService : public ::testing::Test {
protected:
    hal_test::ChipSession session;
    vd::Ssd1320 panel;
    void SetUp() override { panel.attach(); }
    void TearDown() override { panel.detach(); }

    // Starts "BackDisplaySrv" as the service table would and waits for its record.
    BackDisplaySrv* start() {
        MivoThread* t = mivo_thread_alloc_service("BackDisplaySrv", 4096, back_display_srv, nullptr);
        mivo_thread_start(t);
        return static_cast<BackDisplaySrv*>(mivo_record_open(RECORD_BACK_DISPLAY));
    }
    // Returns just after the next FR pulse has been handled.
    void after_next_fr() {
        uint64_t n = panel.fr_pulses();
        while (panel.fr_pulses() == n) mivo_delay_ms(1);
    }
};

}  // namespace

TEST_F(BackService, StartUpSendsInitTableClearAndContrast25AndLeavesThePanelOn) {
    vd::Ssd1320::Picture seen;
    auto result = hal_test::run([&] {
        start();
        after_next_fr();
        seen = panel.picture();
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    // The initialisation table, the clear (window, then 6400 zero bytes),
    // display on, and the service's contrast: nothing else.
    std::vector<Bytes> expected = table_commands(display_init_table_ssd1320, SSD1320_INIT_TABLE_SIZE);
    expected.push_back({0x21, 0x00, 0x4F});
    expected.push_back({0x22, 0x00, 0x9F});
    const size_t data_at = expected.size();
    expected.push_back(Bytes(6400, 0));
    expected.push_back({0xAF});
    expected.push_back({0x81, 25});
    const auto& log = panel.log();
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].data, i == data_at);
        EXPECT_EQ(log[i].bytes, expected[i]);
    }
    EXPECT_TRUE(seen.lit);
    EXPECT_EQ(seen.contrast, 25);
    EXPECT_EQ(seen.level, Bytes(160 * 80, 0));
}

TEST_F(BackService, AFrameReachesThePanelRightAfterTheNextFrPulseAndShowsIn16Levels) {
    const Bytes frame = pattern_frame(0);
    size_t entries_at_draw = 0, entries_before_fr = 0;
    uint64_t fr_ns = 0;
    vd::Ssd1320::Picture shown;
    auto result = hal_test::run([&] {
        BackDisplaySrv* back = start();
        after_next_fr();
        entries_at_draw = panel.log().size();
        back_display_draw(back, frame.data());
        mivo_delay_ms(2);
        entries_before_fr = panel.log().size();
        after_next_fr();
        fr_ns = panel.last_fr_ns();
        after_next_fr();
        shown = panel.picture();
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    EXPECT_EQ(entries_before_fr, entries_at_draw);  // nothing sent before the pulse
    auto data = data_entries(panel);
    ASSERT_EQ(data.size(), 2u);  // the clear, then the frame
    const auto& sent = *data[1];
    EXPECT_GE(sent.at_ns, fr_ns);
    EXPECT_LT(sent.at_ns - fr_ns, 200000u);
    ASSERT_EQ(sent.bytes.size(), 6400u);
    EXPECT_EQ(sent.bytes, packed(frame));
    // 0x00 0x0F | 0x10 0xFF: nibbles 0, 0, 1, 15, the left pixel low.
    EXPECT_EQ(panel.ram(0, 0), 0x00);
    EXPECT_EQ(panel.ram(0, 1), 0xF1);
    const Bytes want = packed(frame);
    for (int r = 0; r < 80; r++)
        for (int c = 0; c < 80; c++) ASSERT_EQ(panel.ram(r, c), want[static_cast<size_t>(r * 80 + c)]) << r << "," << c;
    ASSERT_TRUE(shown.lit);
    for (size_t i = 0; i < frame.size(); i++) ASSERT_EQ(shown.level[i], frame[i] >> 4) << i;
}

TEST_F(BackService, TwoFramesBetweenPulsesSendOnlyTheSecondAndQuietPulsesSendNothing) {
    const Bytes first = pattern_frame(0), second = pattern_frame(100);
    uint64_t pulses_quiet = 0;
    auto result = hal_test::run([&] {
        BackDisplaySrv* back = start();
        after_next_fr();
        back_display_draw(back, first.data());
        back_display_draw(back, second.data());
        after_next_fr();
        uint64_t n = panel.fr_pulses();
        mivo_delay_ms(50);
        pulses_quiet = panel.fr_pulses() - n;
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    EXPECT_GE(pulses_quiet, 4u);
    auto data = data_entries(panel);
    ASSERT_EQ(data.size(), 2u);  // the clear and one frame
    EXPECT_EQ(data[1]->bytes, packed(second));
    // The frame was sent with its address window just before it.
    const auto& log = panel.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3].bytes, (Bytes{0x21, 0x00, 0x4F}));
    EXPECT_EQ(log[log.size() - 2].bytes, (Bytes{0x22, 0x00, 0x9F}));
    EXPECT_EQ(log.back().data, true);
}

TEST_F(BackService, ADrawEventForAFrameAlreadySwappedInDoesNotBringBackTheOlderOne) {
    // The loop takes its event bits before the callback swaps the buffers: a
    // frame packed in that gap is swapped in by the running callback, and its
    // Draw bit calls the callback once more. That second Draw has no new
    // frame behind it and must leave the newest one to be sent.
    const Bytes older = pattern_frame(0), newest = pattern_frame(100);
    auto result = hal_test::run([&] {
        BackDisplaySrv* back = back_display_alloc();  // its loop is driven by hand here
        back_display_draw(back, older.data());
        back_display_event_callback(BackDisplayEventDraw, back);
        back_display_event_callback(BackDisplayEventTearing, back);
        back_display_draw(back, newest.data());
        back_display_event_callback(BackDisplayEventDraw, back);
        back_display_event_callback(BackDisplayEventDraw, back);
        back_display_event_callback(BackDisplayEventTearing, back);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    auto data = data_entries(panel);
    ASSERT_EQ(data.size(), 3u);  // the clear and the two frames
    EXPECT_EQ(data[1]->bytes, packed(older));
    EXPECT_EQ(data[2]->bytes, packed(newest));
}
