// The front display service in the image on the virtual board, after storage
// and power, with a test client as fourth service, against the LED matrix
// model: the start-up sequence as the chips see it, the scan's timing, frames
// on the LEDs, the fade, and the panel's power line (drops, bounces, Off
// while stopped).
#include <gtest/gtest.h>

#include <applications.h>
#include <bq25798.h>
#include <chip.h>
#include <front_display/front_display.h>
#include <led_matrix.h>
#include <machine.h>
#include <mivo/core.h>
#include <power/power.h>
#include <storage/storage_service.h>
#include <vantrel_boot.h>
#include <vcpu.h>

#include <filesystem>
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace vd = vantrel_devices;

// ---- the test image's service table ------------------------------------------
static std::function<void(FrontDisplaySrv*)> g_scenario;

static int32_t front_client(void*) {
    FrontDisplaySrv* front = static_cast<FrontDisplaySrv*>(mivo_record_open(RECORD_FRONT_DISPLAY));
    if (g_scenario) g_scenario(front);
    MIVO_LOG_I("FrontClient", "Scenario done");
    for (;;) mivo_delay_ms(1000);
}

extern "C" {
const VantrelInternalApplication VANTREL_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, VantrelInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, VantrelInternalApplicationFlagDefault},
    {front_display_srv, "FrontDisplaySrv", "front_display", 4096, VantrelInternalApplicationFlagDefault},
    {front_client, "FrontClient", "front_client", 4096, VantrelInternalApplicationFlagDefault},
};
const size_t VANTREL_SERVICES_COUNT = 4;
const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[] = {{nullptr, 0}};
const size_t VANTREL_ON_SYSTEM_START_COUNT = 0;
}

namespace {

constexpr int kPortB = 1, kPowerPin = 12;

std::vector<uint8_t> pattern_frame(unsigned seed) {
    std::vector<uint8_t> f(FRONT_DISPLAY_FRAME_SIZE);
    for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint8_t>((i * 37 + i / 216 + seed * 11) & 0xFF);
    return f;
}

// Edges of the panel's power line from outside (the panel's supply pulling
// it low, then letting go), at given virtual instants.
struct LineEdges {
    std::vector<std::pair<uint64_t, bool>> edges;  // (at ns, level)
    size_t next = 0;
    vd::LedMatrix* panel = nullptr;  // whose supply the line reports
    static void fire(void* self) {
        auto* e = static_cast<LineEdges*>(self);
        const bool level = e->edges[e->next].second;
        if (e->panel != nullptr) e->panel->set_supply(level);
        vantrel_chip::chip_gpio_set_input(kPortB, kPowerPin, level);
        e->next++;
    }
    void schedule_from_now() {
        const uint64_t now = vcpu_time_ns();
        for (auto& edge : edges) vcpu_event_schedule(now + edge.first, fire, this);
    }
};

size_t starts_seen(const vd::LedMatrix& panel) {
    size_t n = 0;
    for (const auto& c : panel.commands())
        if (c.command == LedDriverCmdEnOp) n++;
    return n;
}

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

class FrontService : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vantrel-front-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        g_scenario = nullptr;
    }
    void TearDown() override { fs::remove_all(dir_); }

    vantrel_sim::MachineResult boot(vantrel_sim::MachineOptions options = {}) {
        options.state_dir = (dir_ / "state").string();
        options.echo_log = false;
        options.front_panel = &panel;
        options.stop_after_line = "Scenario done";
        options.stop_after_line_ms = 50;
        if (options.stop_at_ms == 0) options.stop_at_ms = 20000;
        return vantrel_sim::machine_run(options, Reset_Handler);
    }

    fs::path dir_;
    vd::LedMatrix panel;
};

// Registers into every chip, ten uploads each after a Vsync, then the scan
// table switches from all lines off to the scan pattern; the scan runs 18 us
// lines, 432 us cycles, 138 grayscale clocks a line; a frame reaches every LED
// as the gamma value of its byte in about 2.76 ms.
TEST_F(FrontService, StartsThePanelAndShowsFramesWithTheScanTiming) {
    const std::vector<uint8_t> frame = pattern_frame(1);
    std::array<int, vd::LedMatrix::kLines> rows_after{};
    size_t uploads_at_start = 0;
    g_scenario = [&](FrontDisplaySrv* front) {
        uploads_at_start = panel.streams().size();
        front_display_draw(front, frame.data());
        mivo_delay_ms(20);
        rows_after = panel.row_bytes();
    };
    const auto r = boot();
    ASSERT_TRUE(has(r.log, "Scenario done")) << r.log;
    ASSERT_TRUE(has(r.log, "Front Display Service started")) << r.log;

    std::vector<int> commands;
    for (const auto& c : panel.commands()) commands.push_back(c.command);
    const std::vector<int> registers = {14, 4, 14, 6, 14, 8, 14, 10, 14, 12};
    ASSERT_GE(commands.size(), registers.size() + 10);
    EXPECT_EQ(std::vector<int>(commands.begin(), commands.begin() + 10), registers);
    EXPECT_EQ(std::vector<int>(commands.begin() + 10, commands.end()), std::vector<int>(10, LedDriverCmdVsync));
    EXPECT_EQ(panel.config(2, 2, 0), 0x7FFF);
    EXPECT_TRUE(panel.output_enabled());
    // Five register writes, then eleven empty frames before the service's first.
    EXPECT_EQ(uploads_at_start, 5u + 11u);
    // All lines off until the eleventh upload (the one running when the
    // start-up loop ends) has completed.
    const auto& streams = panel.streams();
    ASSERT_GE(streams.size(), 16u);
    EXPECT_GT(panel.first_row_ns(), streams[15].end_ns);
    EXPECT_LT(panel.first_row_ns(), streams[15].end_ns + 2 * 432000);
    const std::vector<int> pattern = {0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
                                      0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};
    std::vector<int> seen(rows_after.begin(), rows_after.end());
    std::sort(seen.begin(), seen.end());
    std::vector<int> expect = pattern;
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(seen, expect);

    const auto t = panel.timing();
    EXPECT_EQ(t.line_ns, 18000u);
    EXPECT_EQ(t.cycle_ns, 432000u);
    EXPECT_EQ(t.gclk_pulses, 138u);
    EXPECT_EQ(t.gclk_period_ps, 125000u);  // 8 MHz
    const auto& upload = panel.streams().back();
    EXPECT_GE(upload.bytes, 13824u);
    EXPECT_NEAR(static_cast<double>(upload.end_ns - upload.start_ns), 2764800.0, 1000.0);

    uint16_t lut[256];
    front_display_gamma_lut_generate(lut, 100, FRONT_DISPLAY_GAMMA);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 72; x++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(panel.pwm(x, y, c), lut[frame[static_cast<size_t>((y * 72 + x) * 3 + c)]])
                    << "LED " << x << "," << y << " colour " << c;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 72; x++) ASSERT_DOUBLE_EQ(panel.lit(x, y), 1.0) << x << "," << y;
}

// Blanking fades out and unblanking fades in, in steps of override / 12 every
// 16 ms, each step's brightness reaching the panel with the next upload; the
// fade in ends at the override (50 here, steps of 4), never above it.
TEST_F(FrontService, FadeStepsEvery16MsAndEndsAtTheOverride) {
    std::vector<uint8_t> white(FRONT_DISPLAY_FRAME_SIZE, 0xFF);
    size_t fade_first = 0, fade_last = 0;
    g_scenario = [&](FrontDisplaySrv* front) {
        front_display_draw(front, white.data());
        front_display_set_brightness(front, FrontDisplayBrightness{50});
        mivo_delay_ms(20);
        front_display_set_blanked(front, true);
        mivo_delay_ms(400);
        fade_first = panel.streams().size();
        front_display_set_blanked(front, false);
        mivo_delay_ms(400);
        fade_last = panel.streams().size();
        front_display_draw(front, white.data());
        mivo_delay_ms(20);
    };
    const auto r = boot();
    ASSERT_TRUE(has(r.log, "Scenario done")) << r.log;
    uint16_t lut[256];
    front_display_gamma_lut_generate(lut, 50, FRONT_DISPLAY_GAMMA);
    EXPECT_EQ(panel.pwm(0, 0, 0), lut[255]);
    EXPECT_EQ(panel.pwm(71, 15, 2), lut[255]);
    // 13 steps to 50 (12 of 4, the last clamped), one upload each.
    ASSERT_GE(fade_last - fade_first, 13u);
    const auto& s = panel.streams();
    for (size_t i = fade_first + 1; i < fade_first + 12; i++) {
        const double gap = static_cast<double>(s[i].start_ns - s[i - 1].start_ns);
        EXPECT_NEAR(gap, 16e6, 0.5e6) << "upload " << i;
    }
}

// The panel's supply drops for 20 ns: both edges are over before anything
// reads the line, which reads high again, and yet the panel must be started
// anew (its chips lost their registers); a line bouncing 40 times in 4 us is
// one event, not 40 messages in an 8-slot queue.
TEST_F(FrontService, PowerLineDropsAndBouncesRestartThePanelOnce) {
    const std::vector<uint8_t> frame = pattern_frame(2);
    LineEdges drop, bounce;
    drop.edges = {{0, false}, {20, true}};
    for (int i = 0; i < 40; i++) bounce.edges.push_back({100ull * i, i % 2 == 1});
    drop.panel = bounce.panel = &panel;
    size_t starts_before = 0, starts_after_drop = 0;
    bool dark_after_drop = false;
    g_scenario = [&](FrontDisplaySrv* front) {
        starts_before = starts_seen(panel);
        drop.schedule_from_now();
        mivo_delay_us(1);
        dark_after_drop = !panel.output_enabled() && panel.config(2, 2, 0) == 0;
        mivo_delay_ms(400);
        starts_after_drop = starts_seen(panel);
        bounce.schedule_from_now();
        mivo_delay_ms(400);
        front_display_draw(front, frame.data());
        mivo_delay_ms(20);
    };
    const auto r = boot();
    ASSERT_TRUE(has(r.log, "Scenario done")) << r.log;
    EXPECT_EQ(starts_before, 1u);
    EXPECT_TRUE(dark_after_drop);
    EXPECT_EQ(starts_after_drop, 2u);
    EXPECT_EQ(panel.config(2, 2, 0), 0x7FFF);  // the restart wrote the registers again
    EXPECT_EQ(starts_seen(panel), 3u);
    uint16_t lut[256];
    front_display_gamma_lut_generate(lut, 100, FRONT_DISPLAY_GAMMA);
    EXPECT_EQ(panel.pwm(5, 7, 1), lut[frame[(7 * 72 + 5) * 3 + 1]]);
    EXPECT_TRUE(panel.output_enabled());
}

// With the battery not ready the panel is never started; its line falling
// stops nothing (there is nothing to stop, and the DMA channels it would free
// are not its own), and frames are kept: when the line comes back the panel
// starts and shows the newest.
TEST_F(FrontService, OffWhileStoppedIsIgnoredAndTheLineComingBackStartsThePanel) {
    const std::vector<uint8_t> old_frame = pattern_frame(3), new_frame = pattern_frame(4);
    LineEdges low, back;
    low.edges = {{0, false}};
    back.edges = {{0, true}};
    size_t starts_while_low = 99;
    g_scenario = [&](FrontDisplaySrv* front) {
        low.schedule_from_now();
        mivo_delay_ms(60);
        front_display_draw(front, old_frame.data());
        front_display_draw(front, new_frame.data());
        starts_while_low = starts_seen(panel);
        back.schedule_from_now();
        mivo_delay_ms(400);
    };
    vantrel_sim::MachineOptions options;
    options.no_battery = true;
    options.usb = vd::UsbInput::Plain5V;
    const auto r = boot(options);
    ASSERT_TRUE(has(r.log, "Scenario done")) << r.log;
    EXPECT_EQ(starts_while_low, 0u) << r.log;
    EXPECT_EQ(starts_seen(panel), 1u);
    uint16_t lut[256];
    front_display_gamma_lut_generate(lut, 100, FRONT_DISPLAY_GAMMA);
    EXPECT_EQ(panel.pwm(30, 3, 2), lut[new_frame[(3 * 72 + 30) * 3 + 2]]);
}

}  // namespace
