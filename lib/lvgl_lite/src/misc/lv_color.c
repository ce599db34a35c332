/**
 * @file lv_color.c
 */
#include "lv_color.h"

/* Formats with no case here, such as RAW and the YUV formats, give 0. */
uint8_t lv_color_format_get_bpp(lv_color_format_t cf)
{
    switch(cf) {
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_A1: return 1;
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_A2: return 2;
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_A4: return 4;
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_A8:
        case LV_COLOR_FORMAT_I8: return 8;
        case LV_COLOR_FORMAT_RGB565:
        case LV_COLOR_FORMAT_RGB565A8:
        case LV_COLOR_FORMAT_AL88: return 16;
        case LV_COLOR_FORMAT_ARGB8565:
        case LV_COLOR_FORMAT_RGB888: return 24;
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888: return 32;
        default: return 0;
    }
}

/* Rounds up to whole bytes: 1 bit gives (1 + 7) >> 3 = 1, 24 bits give 3, and an unknown format
   gives 0. */
uint8_t lv_color_format_get_size(lv_color_format_t cf)
{
    return (uint8_t)((lv_color_format_get_bpp(cf) + 7) >> 3);
}

/* Indexed formats count as having alpha, while RGB888, XRGB8888 and RGB565 do not. */
bool lv_color_format_has_alpha(lv_color_format_t cf)
{
    switch(cf) {
        case LV_COLOR_FORMAT_A1:
        case LV_COLOR_FORMAT_A2:
        case LV_COLOR_FORMAT_A4:
        case LV_COLOR_FORMAT_A8:
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8:
        case LV_COLOR_FORMAT_ARGB8565:
        case LV_COLOR_FORMAT_RGB565A8:
        case LV_COLOR_FORMAT_AL88:
        case LV_COLOR_FORMAT_ARGB8888: return true;
        default: return false;
    }
}

/* mix 255 returns c1 and mix 0 returns c2; each sum stays within 255 * 255, the exact range of
   LV_UDIV255. Red 200 and 100 at mix 128: (25600 + 12700) / 255 = 150. */
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix)
{
    lv_color_t r;
    r.red = (uint8_t)LV_UDIV255(c1.red * mix + c2.red * (255u - mix));
    r.green = (uint8_t)LV_UDIV255(c1.green * mix + c2.green * (255u - mix));
    r.blue = (uint8_t)LV_UDIV255(c1.blue * mix + c2.blue * (255u - mix));
    return r;
}
