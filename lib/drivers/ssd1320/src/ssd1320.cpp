/*
 * Drives the back OLED's SSD1320 over SPI, with the DC line marking bytes as commands (low) or
 * pixel data (high). Single commands go through ssd1320_send_command, which takes and returns the
 * bus each time. Clear and draw hold the bus across both the address window and the 6400 data
 * bytes, so nothing can come between them. ssd1320_init has to run before the others: it sets up
 * both GPIOs, runs the table with the supply off, clears memory, then powers the panel and turns
 * the display on.
 */
#include <mivo/core.h>
#include <ssd1320/ssd1320.h>

namespace {

const MivoHalSpiBusHandle* const kHandle = &mivo_hal_spi_bus_handle_back_display;

// Columns 0-79 (two pixels each), rows 0-159: the data that follows fills
// the panel's 80 rows from the top left.
const uint8_t kAddressWindow[6] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

constexpr uint8_t kEntryWait = 0xFE;
constexpr uint8_t kEntryEnd = 0xFF;
constexpr uint8_t kMaxArguments = 15;
// 6400 / 32 gives exactly 200 transfers per clear.
constexpr size_t kClearBlock = 32;

// The caller must hold the bus; DC is left high, so the bytes sent next land in display memory
// from the window's first column.
void send_window() {
    mivo_hal_gpio_write(&gpio_back_display_dc, false);
    mivo_hal_spi_bus_tx(kHandle, kAddressWindow, sizeof kAddressWindow, MivoWaitForever);
    mivo_hal_gpio_write(&gpio_back_display_dc, true);
}

}  // namespace

extern "C" {

const uint8_t display_init_table_ssd1320[SSD1320_INIT_TABLE_SIZE] = {
    0x00, 0xAE,                    // display off
    0x01, 0xD5, 0x22,              // clock divide ratio / oscillator frequency
    0x01, 0xA8, 0x4F,              // multiplex ratio 80
    0x01, 0xD3, 0x78,              // display offset 120
    0x01, 0xA2, 0x00,              // display start line 0
    0x00, 0xA1,                    // segment remap
    0x00, 0xC0,                    // COM scan direction
    0x01, 0xDA, 0x32,              // COM pins configuration
    0x01, 0x81, 0x27,              // contrast
    0x01, 0xBC, 0x10,              // pre-charge voltage
    0x01, 0xD9, 0x42,              // pre-charge period
    0x01, 0xDB, 0x30,              // VCOMH level
    0x01, 0xAD, 0x10,              // reference current
    0x03, 0xD8, 0xD5, 0xF0, 0x21,  //
    0x0F, 0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F,  // grey table
    0x01, 0x20, 0x00,              // horizontal addressing
    0x00, 0xA4,                    // display follows memory
    0x00, 0xA6,                    // not inverted
    0xFF,
};

void ssd1320_send_command(const MivoHalSpiBusHandle* handle, const uint8_t* bytes, size_t len) {
    // DC is left low afterwards; draw and clear raise it again through send_window.
    mivo_hal_gpio_write(&gpio_back_display_dc, false);
    mivo_hal_spi_acquire(handle);
    mivo_hal_spi_bus_tx(handle, bytes, len, MivoWaitForever);
    mivo_hal_spi_release(handle);
}

void ssd1320_send_init_sequence(const uint8_t* table, size_t table_len) {
    mivo_check(table);
    size_t at = 0;
    for (;;) {
        mivo_check(at < table_len);
        // Trace: for 0x01, 0xA8, 0x4F the head 1 gives len 2 and sends A8 4F; the grey-table head
        // 0x0F sends 16 bytes.
        const uint8_t head = table[at++];
        if (head == kEntryEnd) return;
        if (head == kEntryWait) {
            mivo_check(at < table_len);
            mivo_delay_ms(table[at++]);
            continue;
        }
        mivo_check(head <= kMaxArguments);
        const size_t len = static_cast<size_t>(head) + 1U;
        // Here at is at most table_len, so the subtraction cannot wrap.
        mivo_check(len <= table_len - at);
        ssd1320_send_command(kHandle, table + at, len);
        at += len;
    }
}

void ssd1320_init(void) {
    mivo_hal_gpio_init_simple(&gpio_back_display_vcc_en, GpioModeOutputPushPull);
    mivo_hal_gpio_write(&gpio_back_display_vcc_en, false);
    mivo_hal_gpio_write(&gpio_back_display_dc, true);
    mivo_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedLow);
    mivo_delay_ms(1);
    ssd1320_send_init_sequence(display_init_table_ssd1320, sizeof display_init_table_ssd1320);
    // Runs after the table and while the supply is still off; the display stays off until
    // ssd1320_sleep_mode(false).
    ssd1320_clear();
    mivo_hal_gpio_write(&gpio_back_display_vcc_en, true);
    mivo_delay_ms(5);
    ssd1320_sleep_mode(false);
    mivo_delay_ms(10);
}

void ssd1320_clear(void) {
    static const uint8_t zeros[kClearBlock] = {};
    mivo_hal_spi_acquire(kHandle);
    send_window();
    for (size_t sent = 0; sent < SSD1320_FRAME_BYTES; sent += kClearBlock) {
        mivo_hal_spi_bus_tx(kHandle, zeros, kClearBlock, MivoWaitForever);
    }
    mivo_hal_spi_release(kHandle);
}

void ssd1320_draw(const uint8_t* buf) {
    mivo_check(buf);
    mivo_hal_spi_acquire(kHandle);
    send_window();
    // buf must hold the full 6400 bytes; it goes out in one transfer, with no length check.
    mivo_hal_spi_bus_tx(kHandle, buf, SSD1320_FRAME_BYTES, MivoWaitForever);
    mivo_hal_spi_release(kHandle);
}

void ssd1320_set_contrast(uint8_t value) {
    const uint8_t bytes[2] = {0x81, value};
    ssd1320_send_command(kHandle, bytes, sizeof bytes);
}

void ssd1320_sleep_mode(bool sleep) {
    // 0xAE is the same display-off command the init table starts with.
    const uint8_t byte = sleep ? 0xAE : 0xAF;
    ssd1320_send_command(kHandle, &byte, 1);
}

}  // extern "C"
