/**
 * @file lv_draw_buf.h
 * A pixel buffer with its image header. Displays render into one, canvases wrap
 * caller memory in one, and fonts write their A8 glyph coverage into one.
 */
#ifndef LV_DRAW_BUF_H
#define LV_DRAW_BUF_H

#include "../misc/lv_types.h"
#include "../misc/lv_area.h"
#include "../misc/lv_color.h"
#include "lv_image_dsc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _lv_draw_buf_t {
    lv_image_header_t header;
    uint32_t data_size;   /**< usable bytes at data */
    uint8_t * data;       /**< first byte (palette first for indexed formats) */
    void * unaligned_data; /**< what was allocated, if the buffer owns its memory */
};

/** Bytes of one row of w pixels in cf, rounded up to LV_DRAW_BUF_STRIDE_ALIGN. */
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t cf);

/**
 * Allocate a buffer for w x h pixels of cf (stride 0 = computed), palette room
 * included for indexed formats. NULL on bad arguments or no memory.
 */
lv_draw_buf_t * lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);

/** Free a buffer from lv_draw_buf_create (NULL is ignored). */
void lv_draw_buf_destroy(lv_draw_buf_t * draw_buf);

/**
 * Describe caller memory as a draw buffer (nothing is allocated or copied).
 * Fails if data_size cannot hold the pixels (and the palette of indexed formats).
 */
lv_result_t lv_draw_buf_init(lv_draw_buf_t * draw_buf, uint32_t w, uint32_t h, lv_color_format_t cf,
                             uint32_t stride, void * data, uint32_t data_size);

/** Grow (never shrink) an owned buffer so it can hold w x h pixels of cf; false on no memory. */
bool lv_draw_buf_reshape_owned(lv_draw_buf_t * draw_buf, uint32_t w, uint32_t h, lv_color_format_t cf);

/** Address of pixel (x, y), skipping the palette of indexed formats; NULL if outside. */
void * lv_draw_buf_goto_xy(const lv_draw_buf_t * buf, uint32_t x, uint32_t y);

/** Zero every pixel byte (the palette is kept). */
void lv_draw_buf_clear(lv_draw_buf_t * draw_buf, const lv_area_t * area);

/** Size of the palette in bytes for cf (0 for non-indexed formats). */
uint32_t lv_draw_buf_palette_size(lv_color_format_t cf);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_DRAW_BUF_H */
