// The SSD1320 driver and the SPI bus under it, against the SSD1320 model on
// SPI1: what the panel receives from start-up, frames in its RAM and on its
// glass, and refused initialisation tables.
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <ssd1320/ssd1320.h>

#include <vector>

#include "back_table.h"
#include "hal_machine.h"
#include "spi_bus.h"
#include "ssd1320.h"

namespace {

namespace vd = vantrel_devices;
namespace vc = vantrel_chip;
using Bytes = std::vector<uint8_t>;

// Records the panel's log length and the virtual time at the first change that finds GPIO port 2
// pin 0 High. Once on_ns is set, later changes are ignored.
struct VccWatch {
    size_t log_size_at_on = 0;
    uint64_t on_ns = 0;
    vd::Ssd1320* panel = nullptr;
    static void changed(void* self) {
        auto* w = static_cast<VccWatch*>(self);
        if (vc::chip_gpio_drive(2, 0) == vc::PinDrive::High && w->on_ns == 0) {
            w->log_size_at_on = w->panel->log().size();
            w->on_ns = vcpu_time_ns();
        }
    }
};

class BackDriver : public ::testing::Test {
protected:
    hal_test::ChipSession session;
    vd::Ssd1320 panel;
    // The panel model is attached for each test and detached afterwards. session is declared
    // first, so it is built before panel and destroyed after it.
    void SetUp() override { panel.attach(); }
    void TearDown() override { panel.detach(); }
};

}  // namespace

TEST_F(BackDriver, InitSendsTheTableClearsThePanelThenPowersItAndSwitchesItOn) {
    VccWatch vcc;
    vcc.panel = &panel;
    // changed runs on every change of that pin during ssd1320_init.
    vc::chip_gpio_watch(2, 0, VccWatch::changed, &vcc);
    bool lit_after = false;
    uint64_t init_done_ns = 0;
    auto result = hal_test::run([&] {
        ssd1320_init();
        init_done_ns = vcpu_time_ns();
        lit_after = panel.display_on() && panel.supply_on();
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);

    // The product's table as stored, byte for byte.
    const uint8_t stored[] = {0x00, 0xAE, 0x01, 0xD5, 0x22, 0x01, 0xA8, 0x4F, 0x01, 0xD3, 0x78, 0x01, 0xA2, 0x00,
                              0x00, 0xA1, 0x00, 0xC0, 0x01, 0xDA, 0x32, 0x01, 0x81, 0x27, 0x01, 0xBC, 0x10, 0x01,
                              0xD9, 0x42, 0x01, 0xDB, 0x30, 0x01, 0xAD, 0x10, 0x03, 0xD8, 0xD5, 0xF0, 0x21, 0x0F,
                              0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31,
                              0x38, 0x3F, 0x01, 0x20, 0x00, 0x00, 0xA4, 0x00, 0xA6, 0xFF};
    ASSERT_EQ(sizeof stored, SSD1320_INIT_TABLE_SIZE);
    EXPECT_EQ(Bytes(stored, stored + sizeof stored),
              Bytes(display_init_table_ssd1320, display_init_table_ssd1320 + SSD1320_INIT_TABLE_SIZE));

    // Expected traffic: the stored table's commands, two address commands, then one data entry of
    // 6400 zero bytes (160 x 80 pixels at four bits each), then 0xAF.
    std::vector<Bytes> expected = table_commands(stored, sizeof stored);
    expected.push_back({0x21, 0x00, 0x4F});
    expected.push_back({0x22, 0x00, 0x9F});
    const size_t data_at = expected.size();
    expected.push_back(Bytes(6400, 0x00));
    expected.push_back({0xAF});

    const auto& log = panel.log();
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); i++) {
        SCOPED_TRACE(i);
        // Only the clear goes as data, and every entry must be one the model recognises.
        EXPECT_EQ(log[i].data, i == data_at);
        EXPECT_TRUE(log[i].known);
        EXPECT_EQ(log[i].bytes, expected[i]);
    }
    // Supply on after the clear, display on 5 ms later, then 10 ms of settling.
    EXPECT_EQ(vcc.log_size_at_on, data_at + 1);
    EXPECT_GE(log.back().at_ns - vcc.on_ns, 5000000u);
    EXPECT_GE(init_done_ns - log.back().at_ns, 10000000u);
    EXPECT_TRUE(lit_after);
    EXPECT_EQ(panel.garbled_frames(), 0u);
    // Prescaler 2 on PCLK2 at 160 MHz.
    EXPECT_EQ(panel.max_bit_rate_hz(), 80000000u);
    EXPECT_EQ(vc::chip_spi_stats(1).lost_frames, 0u);
    // The clear must leave every RAM byte 0.
    for (int r = 0; r < vd::Ssd1320::kHeight; r++)
        for (int c = 0; c < vd::Ssd1320::kRamColumns; c++) ASSERT_EQ(panel.ram(r, c), 0) << r << "," << c;
}

TEST_F(BackDriver, DrawnBytesFillTheRamRowByRowAndShowWithTheLeftPixelInTheLowNibble) {
    Bytes frame(SSD1320_FRAME_BYTES);
    // Byte i of the frame must land in RAM row i / 80, column i % 80.
    for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 7 + i / 80);
    vd::Ssd1320::Picture shown;
    auto result = hal_test::run([&] {
        ssd1320_init();
        ssd1320_draw(frame.data());
        // The picture is scanned before the contrast change, so the contrast command ends the log.
        shown = panel.scan();
        ssd1320_set_contrast(0x40);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
    for (int r = 0; r < 80; r++)
        for (int c = 0; c < 80; c++) ASSERT_EQ(panel.ram(r, c), frame[static_cast<size_t>(r * 80 + c)]) << r << "," << c;
    ASSERT_TRUE(shown.lit);
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 160; x++) {
            // Pixel x takes byte x / 2 of its row: the low nibble for even x, the high nibble for
            // odd x. For example, byte 0x3A gives pixel 0 level 0xA and pixel 1 level 0x3.
            uint8_t b = frame[static_cast<size_t>(y * 80 + x / 2)];
            ASSERT_EQ(shown.level[static_cast<size_t>(y * 160 + x)], (x & 1) ? b >> 4 : b & 0x0F) << x << "," << y;
        }
    EXPECT_EQ(panel.log().back().bytes, (Bytes{0x81, 0x40}));
    EXPECT_EQ(panel.contrast(), 0x40);
}

TEST_F(BackDriver, InitTables) {
    struct Row {
        const char* what;
        Bytes table;
        bool stops;
        std::vector<Bytes> sent;
    };
    // Each table entry is an argument count, then the command and its arguments. 0xFE takes a wait
    // time and 0xFF ends the table. A faulty entry halts on a failed check after what came before
    // it was sent. A count of 16 is refused before anything goes out.
    const std::vector<Row> rows = {
        {"a wait between two commands", {0x00, 0xAE, 0xFE, 0x05, 0x01, 0x81, 0x10, 0xFF}, false, {{0xAE}, {0x81, 0x10}}},
        {"length 16", {0x10, 0xBE, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFF}, true, {}},
        {"arguments past the end", {0x00, 0xAE, 0x02, 0x21, 0x00}, true, {{0xAE}}},
        {"no end marker", {0x00, 0xAE}, true, {{0xAE}}},
        {"a wait without its time", {0x00, 0xAE, 0xFE}, true, {{0xAE}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        panel.attach();
        uint64_t start = 0, end = 0;
        auto result = hal_test::run([&] {
            // D/C must be an output, or every byte counts as data.
            mivo_hal_gpio_init_simple(&gpio_back_display_dc, GpioModeOutputPushPull);
            start = vcpu_time_ns();
            ssd1320_send_init_sequence(row.table.data(), row.table.size());
            end = vcpu_time_ns();
        });
        std::vector<Bytes> sent;
        for (const auto& e : panel.log()) {
            // An init table goes out as commands only.
            EXPECT_FALSE(e.data);
            sent.push_back(e.bytes);
        }
        EXPECT_EQ(sent, row.sent);
        if (row.stops) {
            EXPECT_EQ(result.reason, VcpuStopHalt);
            EXPECT_EQ(core_test::crash_reason(result.log), "mivo_check failed") << result.log;
        } else {
            EXPECT_EQ(result.reason, VcpuStopCondition) << hal_test::crash_report(result.log);
            // The 0xFE 0x05 wait must take at least 5 ms of virtual time.
            EXPECT_GE(end - start, 5000000u);
        }
    }
}
