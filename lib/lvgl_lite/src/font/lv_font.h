/**
 * @file lv_font.h
 * Font interface of the graphics library: a font is a table of two callbacks
 * (glyph metrics and glyph coverage) plus line metrics. Compiled fonts
 * (lv_font_fmt_txt.h) and fonts loaded from binary files
 * (lv_binfont_loader.h) both plug into this interface.
 *
 * Bitmap contract: get_glyph_bitmap() writes the glyph as A8 coverage (one
 * byte per pixel, 0..255, rows draw_buf->header.stride apart; 1/2/4-bpp
 * sources are expanded) into draw_buf->data, which the caller shaped for
 * box_w x box_h A8 pixels, and returns the draw buffer itself
 * (lv_draw_buf_t *), or NULL if the glyph has no bitmap.
 */
#ifndef LV_FONT_H
#define LV_FONT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _lv_font_t lv_font_t;
typedef struct _lv_draw_buf_t lv_draw_buf_t;
typedef struct _lv_cache_entry_t lv_cache_entry_t;

/** How a glyph's pixels are stored by the font (before expansion to A8). */
typedef enum {
    LV_FONT_GLYPH_FORMAT_NONE = 0,
    LV_FONT_GLYPH_FORMAT_A1 = 0x01,
    LV_FONT_GLYPH_FORMAT_A2 = 0x02,
    LV_FONT_GLYPH_FORMAT_A3 = 0x03,
    LV_FONT_GLYPH_FORMAT_A4 = 0x04,
    LV_FONT_GLYPH_FORMAT_A8 = 0x08,
    LV_FONT_GLYPH_FORMAT_IMAGE = 0x09,
    LV_FONT_GLYPH_FORMAT_VECTOR = 0x0A,
    LV_FONT_GLYPH_FORMAT_SVG = 0x0B,
    LV_FONT_GLYPH_FORMAT_CUSTOM = 0xFF,
} lv_font_glyph_format_t;

/** Metrics of one glyph, filled by lv_font_get_glyph_dsc(). */
typedef struct {
    const lv_font_t * resolved_font; /**< font that actually holds the glyph (may be a fallback) */
    uint16_t adv_w;                  /**< advance in whole pixels, kerning applied */
    uint16_t box_w;                  /**< bitmap width */
    uint16_t box_h;                  /**< bitmap height */
    int16_t ofs_x;                   /**< bitmap left edge from the pen position */
    int16_t ofs_y;                   /**< bitmap bottom above the base line */
    lv_font_glyph_format_t format;
    uint8_t is_placeholder : 1;      /**< no such glyph: draw a box of box_w x box_h */
    union {
        uint32_t index;              /**< glyph id inside resolved_font */
        const void * src;
    } gid;
    lv_cache_entry_t * entry;
} lv_font_glyph_dsc_t;

typedef enum {
    LV_FONT_SUBPX_NONE = 0,
    LV_FONT_SUBPX_HOR = 1,
    LV_FONT_SUBPX_VER = 2,
    LV_FONT_SUBPX_BOTH = 3,
} lv_font_subpx_t;

typedef enum {
    LV_FONT_KERNING_NORMAL = 0,
    LV_FONT_KERNING_NONE = 1,
} lv_font_kerning_t;

struct _lv_font_t {
    /** Fill the metrics of `letter` (followed by `letter_next`, 0 if none, for kerning). */
    bool (*get_glyph_dsc)(const lv_font_t * font, lv_font_glyph_dsc_t * dsc_out, uint32_t letter,
                          uint32_t letter_next);
    /** Render the glyph described by g_dsc as A8 into draw_buf; returns draw_buf (see the file comment). */
    const void * (*get_glyph_bitmap)(lv_font_glyph_dsc_t * g_dsc, lv_draw_buf_t * draw_buf);
    /** Optional: give back per-glyph resources (none of our fonts need it). */
    void (*release_glyph)(const lv_font_t * font, lv_font_glyph_dsc_t * g_dsc);

    int32_t line_height;           /**< full line height in pixels */
    int32_t base_line;             /**< base line measured from the bottom of the line */
    uint8_t subpx : 2;             /**< lv_font_subpx_t */
    uint8_t kerning : 1;           /**< lv_font_kerning_t */
    int8_t underline_position;
    int8_t underline_thickness;
    const void * dsc;              /**< format-specific data (e.g. lv_font_fmt_txt_dsc_t) */
    const lv_font_t * fallback;    /**< asked when this font lacks a glyph */
    void * user_data;
};

/**
 * Metrics of `letter`, searching the fallback chain. Returns false if no font
 * in the chain has it; dsc_out then describes a placeholder box
 * (is_placeholder = 1).
 */
bool lv_font_get_glyph_dsc(const lv_font_t * font, lv_font_glyph_dsc_t * dsc_out, uint32_t letter,
                           uint32_t letter_next);

/** A8 coverage of the glyph described by g_dsc into draw_buf; returns draw_buf, NULL if none. */
const void * lv_font_get_glyph_bitmap(lv_font_glyph_dsc_t * g_dsc, lv_draw_buf_t * draw_buf);

/** Give back what lv_font_get_glyph_bitmap() may have taken for this glyph. */
void lv_font_glyph_release_draw_data(lv_font_glyph_dsc_t * g_dsc);

/** Advance width of `letter` in pixels (kerning with letter_next applied); the placeholder's if missing. */
uint16_t lv_font_get_glyph_width(const lv_font_t * font, uint32_t letter, uint32_t letter_next);

/** Line height of the font in pixels. */
int32_t lv_font_get_line_height(const lv_font_t * font);

void lv_font_set_kerning(lv_font_t * font, lv_font_kerning_t kerning);

/** The library's default font (LV_FONT_DEFAULT). */
const lv_font_t * lv_font_default(void);

#define LV_FONT_DECLARE(font_name) extern const lv_font_t font_name;

/* Built-in fonts (1 bpp, 234 code points each). */
LV_FONT_DECLARE(lv_font_dorv_regular_5)
LV_FONT_DECLARE(lv_font_dorv_regular_7)
LV_FONT_DECLARE(lv_font_dorv_regular_9)

#ifndef LV_FONT_DEFAULT
#define LV_FONT_DEFAULT (&lv_font_dorv_regular_5)
#endif

/* Draw a box for glyphs that no font in the chain has. */
#ifndef LV_USE_FONT_PLACEHOLDER
#define LV_USE_FONT_PLACEHOLDER 1
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_FONT_H */
