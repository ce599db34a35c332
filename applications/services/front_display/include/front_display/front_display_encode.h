// The stream the front panel's three cascaded LED driver chips receive: two
// lines (SDI, LE) clocked by OCTOSPI1, four clocks a byte, most significant
// pair first, the odd bit of a pair on LE. A 16-bit word is four bytes; a
// command is LE high through the last N clocks of a word. A frame is 384
// groups (scan line = group / 16, channel = group % 16) of three pixels, one
// per chip, the farthest chip (columns 48-71) first, each pixel as the gamma
// values of its blue, green and red bytes; the group's last clock carries
// the data latch.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_WIDTH 72
#define FRONT_DISPLAY_HEIGHT 16
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT * 3)
#define FRONT_DISPLAY_SCAN_LINES 24
#define FRONT_DISPLAY_GROUPS 384
#define FRONT_DISPLAY_STREAM_SIZE 13824
#define FRONT_DISPLAY_GAMMA 0.35f

// lut[i] = min(brightness, 100) * 65535 / 100 (integer) * (i / 255)^(1 / gamma)
// in single precision, truncated.
void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness, float gamma);
// The transmit order: the frame index of each of the 1152 pixels sent.
void front_display_index_lut_generate(uint16_t* index_lut);
// Encodes a 3456-byte frame (72 x 16, blue/green/red, row-major from the
// top left) into a 13824-byte stream.
void front_display_encode_frame(uint8_t* stream, const uint8_t* frame, const uint16_t* gamma_lut,
                                const uint16_t* index_lut);

#ifdef __cplusplus
}
#endif
