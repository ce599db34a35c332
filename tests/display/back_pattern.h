// The test pattern of the back panel: every luminance from 0 to 255 on each
// row, shifted from row to row, with the packing's edge values (0x00, 0x0F,
// 0x10, 0xFF) in the top left corner.
#pragma once

#include <stdint.h>

inline uint8_t back_pattern_pixel(uint32_t x, uint32_t y) {
    static const uint8_t corner[4] = {0x00, 0x0F, 0x10, 0xFF};
    if (y == 0 && x < 4) return corner[x];
    return static_cast<uint8_t>(x * 3 + y * 5);
}
