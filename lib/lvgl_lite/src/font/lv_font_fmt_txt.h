/**
 * @file lv_font_fmt_txt.h
 * Compiled text fonts: glyph table, character maps and kerning stored as C
 * constants (the layout produced by font converters for the "lvgl" C format).
 * The binary font loader builds the same structures in RAM.
 */
#ifndef LV_FONT_FMT_TXT_H
#define LV_FONT_FMT_TXT_H

#include "lv_font.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LV_FONT_FMT_TXT_LARGE
#define LV_FONT_FMT_TXT_LARGE 0
#endif

#ifndef LV_ATTRIBUTE_LARGE_CONST
#define LV_ATTRIBUTE_LARGE_CONST
#endif

/** One glyph: where its bitmap starts and how to place it. */
typedef struct {
#if LV_FONT_FMT_TXT_LARGE == 0
    uint32_t bitmap_index : 20; /**< start of the glyph in glyph_bitmap (bytes) */
    uint32_t adv_w : 12;        /**< advance in 1/16 pixel */
    uint8_t box_w;
    uint8_t box_h;
    int8_t ofs_x;
    int8_t ofs_y;
#else
    uint32_t bitmap_index;
    uint32_t adv_w;
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;
    int16_t ofs_y;
#endif
} lv_font_fmt_txt_glyph_dsc_t;

typedef enum {
    LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL = 0, /**< per code point a u8 glyph-id offset */
    LV_FONT_FMT_TXT_CMAP_SPARSE_FULL = 1,  /**< sorted code point list + u16 glyph-id offsets */
    LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY = 2, /**< consecutive glyph ids */
    LV_FONT_FMT_TXT_CMAP_SPARSE_TINY = 3,  /**< sorted code point list, consecutive glyph ids */
} lv_font_fmt_txt_cmap_type_t;

/** Maps the code points range_start .. range_start + range_length - 1 to glyph ids. */
typedef struct {
    uint32_t range_start;
    uint16_t range_length;
    uint16_t glyph_id_start;
    const uint16_t * unicode_list;  /**< SPARSE_*: code point - range_start, ascending */
    const void * glyph_id_ofs_list; /**< FORMAT0_FULL: uint8_t[], SPARSE_FULL: uint16_t[] */
    uint16_t list_length;           /**< entries of unicode_list / glyph_id_ofs_list */
    lv_font_fmt_txt_cmap_type_t type;
} lv_font_fmt_txt_cmap_t;

/** Kerning as a sorted list of (left, right) glyph-id pairs. */
typedef struct {
    const void * glyph_ids;      /**< pairs, uint8_t or uint16_t per id (glyph_ids_size 0 / 1) */
    const int8_t * values;       /**< one value per pair, scaled by kern_scale */
    uint32_t pair_cnt : 30;
    uint32_t glyph_ids_size : 2;
} lv_font_fmt_txt_kern_pair_t;

/** Kerning as a class matrix: glyph id -> left/right class (0 = none). */
typedef struct {
    const int8_t * class_pair_values; /**< left_class_cnt * right_class_cnt values */
    const uint8_t * left_class_mapping;
    const uint8_t * right_class_mapping;
    uint8_t left_class_cnt;
    uint8_t right_class_cnt;
} lv_font_fmt_txt_kern_classes_t;

typedef enum {
    LV_FONT_FMT_TXT_PLAIN = 0,
    LV_FONT_FMT_TXT_COMPRESSED = 1,             /**< RLE, rows XOR-prefiltered */
    LV_FONT_FMT_TXT_COMPRESSED_NO_PREFILTER = 2, /**< RLE only */
} lv_font_fmt_txt_bitmap_format_t;

typedef struct {
    const uint8_t * glyph_bitmap;
    const lv_font_fmt_txt_glyph_dsc_t * glyph_dsc; /**< indexed by glyph id; id 0 = no glyph */
    const lv_font_fmt_txt_cmap_t * cmaps;
    const void * kern_dsc; /**< lv_font_fmt_txt_kern_pair_t or _kern_classes_t, or NULL */
    uint16_t kern_scale;   /**< 12.4 fixed point */
    uint16_t cmap_num : 9;
    uint16_t bpp : 4;      /**< 1, 2, 3, 4 or 8 */
    uint16_t kern_classes : 1;
    uint16_t bitmap_format : 2; /**< lv_font_fmt_txt_bitmap_format_t */
} lv_font_fmt_txt_dsc_t;

/** get_glyph_dsc callback of compiled fonts. */
bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t * font, lv_font_glyph_dsc_t * dsc_out, uint32_t unicode_letter,
                                   uint32_t unicode_letter_next);

/** get_glyph_bitmap callback of compiled fonts (A8 out, see lv_font.h); returns draw_buf. */
const void * lv_font_get_bitmap_fmt_txt(lv_font_glyph_dsc_t * g_dsc, lv_draw_buf_t * draw_buf);

/**
 * Internal: the glyph's A8 coverage into draw_buf (at its stride), reading at
 * most `src_size` bytes of glyph_bitmap in all (0 = unbounded, for compiled-in
 * data). Returns draw_buf, or NULL if the glyph has no pixels or does not fit.
 */
const void * lv_font_fmt_txt_expand_glyph(lv_font_glyph_dsc_t * g_dsc, lv_draw_buf_t * draw_buf, uint32_t src_size);

/**
 * Glyph id of a code point, 0 if the font has none. Internal; also used by the
 * binary font loader's checks.
 */
uint32_t lv_font_fmt_txt_get_glyph_id(const lv_font_fmt_txt_dsc_t * fdsc, uint32_t letter);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_FONT_FMT_TXT_H */
