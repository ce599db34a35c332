/**
 * @file lv_color.h
 * Colours, opacity and colour formats. lv_color_t is stored blue, green, red,
 * exactly as an RGB888 frame holds it, so a frame row is an array of colours.
 */
#ifndef LV_COLOR_H
#define LV_COLOR_H

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LV_OPA_TRANSP = 0,
    LV_OPA_0 = 0,
    LV_OPA_10 = 25,
    LV_OPA_20 = 51,
    LV_OPA_30 = 76,
    LV_OPA_40 = 102,
    LV_OPA_50 = 127,
    LV_OPA_60 = 153,
    LV_OPA_70 = 178,
    LV_OPA_80 = 204,
    LV_OPA_90 = 229,
    LV_OPA_100 = 255,
    LV_OPA_COVER = 255,
};
#define LV_OPA_MIN 2   /**< below this nothing is drawn */
#define LV_OPA_MAX 253 /**< above this a pixel is simply overwritten */
/** Two opacities combined, truncating as the renderer does. */
#define LV_OPA_MIX2(a1, a2) (((int32_t)(a1) * (a2)) >> 8)
/** x / 255 for 0 <= x <= 255 * 255 (exact for that range). */
#define LV_UDIV255(x) (((uint32_t)(x) * 0x8081U) >> 0x17)

typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} lv_color_t;

typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t alpha;
} lv_color32_t;

typedef struct {
    uint16_t blue : 5;
    uint16_t green : 6;
    uint16_t red : 5;
} lv_color16_t;

typedef enum {
    LV_COLOR_FORMAT_UNKNOWN = 0,
    LV_COLOR_FORMAT_RAW = 0x01,
    LV_COLOR_FORMAT_RAW_ALPHA = 0x02,
    LV_COLOR_FORMAT_L8 = 0x06,
    LV_COLOR_FORMAT_I1 = 0x07,
    LV_COLOR_FORMAT_I2 = 0x08,
    LV_COLOR_FORMAT_I4 = 0x09,
    LV_COLOR_FORMAT_I8 = 0x0A,
    LV_COLOR_FORMAT_A1 = 0x0B,
    LV_COLOR_FORMAT_A2 = 0x0C,
    LV_COLOR_FORMAT_A4 = 0x0D,
    LV_COLOR_FORMAT_A8 = 0x0E,
    LV_COLOR_FORMAT_RGB888 = 0x0F,
    LV_COLOR_FORMAT_ARGB8888 = 0x10,
    LV_COLOR_FORMAT_XRGB8888 = 0x11,
    LV_COLOR_FORMAT_RGB565 = 0x12,
    LV_COLOR_FORMAT_ARGB8565 = 0x13,
    LV_COLOR_FORMAT_RGB565A8 = 0x14,
    LV_COLOR_FORMAT_AL88 = 0x15,
    LV_COLOR_FORMAT_I420 = 0x20,
    LV_COLOR_FORMAT_I422 = 0x21,
    LV_COLOR_FORMAT_I444 = 0x22,
    LV_COLOR_FORMAT_I400 = 0x23,
    LV_COLOR_FORMAT_NV21 = 0x24,
    LV_COLOR_FORMAT_NV12 = 0x25,
    LV_COLOR_FORMAT_YUY2 = 0x26,
    LV_COLOR_FORMAT_UYVY = 0x27,
    LV_COLOR_FORMAT_NATIVE = LV_COLOR_FORMAT_RGB888,
} lv_color_format_t;

#define LV_COLOR_FORMAT_IS_INDEXED(cf) ((cf) >= LV_COLOR_FORMAT_I1 && (cf) <= LV_COLOR_FORMAT_I8)
#define LV_COLOR_FORMAT_IS_ALPHA_ONLY(cf) ((cf) >= LV_COLOR_FORMAT_A1 && (cf) <= LV_COLOR_FORMAT_A8)
#define LV_COLOR_INDEXED_PALETTE_SIZE(cf)                                                          \
    ((cf) == LV_COLOR_FORMAT_I1 ? 2 : (cf) == LV_COLOR_FORMAT_I2 ? 4 : (cf) == LV_COLOR_FORMAT_I4 ? 16 \
     : (cf) == LV_COLOR_FORMAT_I8 ? 256 : 0)

/** Bits per pixel of a format; 0 for formats the library does not know. */
uint8_t lv_color_format_get_bpp(lv_color_format_t cf);
/** Whole bytes per pixel, rounded up (0 for unknown formats). */
uint8_t lv_color_format_get_size(lv_color_format_t cf);
bool lv_color_format_has_alpha(lv_color_format_t cf);

static inline lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b)
{
    lv_color_t c;
    c.red = r;
    c.green = g;
    c.blue = b;
    return c;
}
static inline lv_color_t lv_color_hex(uint32_t c)
{
    return lv_color_make((uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c);
}
static inline lv_color_t lv_color_hex3(uint32_t c)
{
    return lv_color_make((uint8_t)(((c >> 8) & 0xF) * 17), (uint8_t)(((c >> 4) & 0xF) * 17),
                         (uint8_t)((c & 0xF) * 17));
}
static inline lv_color_t lv_color_white(void) { return lv_color_make(0xFF, 0xFF, 0xFF); }
static inline lv_color_t lv_color_black(void) { return lv_color_make(0, 0, 0); }
static inline uint32_t lv_color_to_int(lv_color_t c)
{
    return ((uint32_t)c.red << 16) | ((uint32_t)c.green << 8) | c.blue;
}
static inline bool lv_color_eq(lv_color_t a, lv_color_t b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}
static inline lv_color32_t lv_color_to_32(lv_color_t c, lv_opa_t opa)
{
    lv_color32_t r;
    r.red = c.red;
    r.green = c.green;
    r.blue = c.blue;
    r.alpha = opa;
    return r;
}
static inline lv_color32_t lv_color32_make(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    lv_color32_t c;
    c.red = r;
    c.green = g;
    c.blue = b;
    c.alpha = a;
    return c;
}

/** Luminance 0..255 of a colour: (77 R + 151 G + 28 B) >> 8 (the weights sum
 *  to 256, so white stays 255). Inline: the renderer calls it for every L8 pixel. */
static inline uint8_t lv_color_luminance(lv_color_t c)
{
    return (uint8_t)((c.red * 77u + c.green * 151u + c.blue * 28u) >> 8);
}
/** mix * c1 + (255 - mix) * c2, per channel, divided by 255 (truncated). */
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_COLOR_H */
