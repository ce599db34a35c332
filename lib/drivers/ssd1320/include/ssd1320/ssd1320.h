// The SSD1320 controller of the back OLED panel (160 x 80, 4 bits a pixel) on
// the back display's SPI handle, with its data/command line (PC4) and the
// panel supply switch (PC0).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <mivo_hal/mivo_hal_spi.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSD1320_FRAME_BYTES 6400U  // 80 rows of 80 bytes, the even pixel in the low nibble

// Initialisation table: entries "L cmd arg*L" (L 0..15) send one command of
// L + 1 bytes, "0xFE d" waits d milliseconds, 0xFF ends the table.
#define SSD1320_INIT_TABLE_SIZE 66U
extern const uint8_t display_init_table_ssd1320[SSD1320_INIT_TABLE_SIZE];

// DC low, acquire, send, release.
void ssd1320_send_command(const MivoHalSpiBusHandle* handle, const uint8_t* bytes, size_t len);
// Runs a table; a length above 15 or reading past table_len is a failed check.
void ssd1320_send_init_sequence(const uint8_t* table, size_t table_len);
// Supply off, the table, a cleared memory, supply on, display on.
void ssd1320_init(void);
// The whole panel memory to 0.
void ssd1320_clear(void);
// The 6400-byte packed frame into the panel memory.
void ssd1320_draw(const uint8_t* buf);
void ssd1320_set_contrast(uint8_t value);
// Display off (true) or on (false).
void ssd1320_sleep_mode(bool sleep);

#ifdef __cplusplus
}
#endif
