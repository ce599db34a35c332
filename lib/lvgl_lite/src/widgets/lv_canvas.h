/**
 * @file lv_canvas.h
 * An image whose pixels live in caller memory.
 */
#ifndef LV_CANVAS_H
#define LV_CANVAS_H

#include "lv_image.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    lv_image_t img;
    lv_draw_buf_t * draw_buf; /**< &static_buf, or a buffer set with lv_canvas_set_draw_buf */
    lv_draw_buf_t static_buf;
    lv_image_dsc_t dsc;
} lv_canvas_t;

extern const lv_obj_class_t lv_canvas_class;

lv_obj_t * lv_canvas_create(lv_obj_t * parent);
/**
 * Show w x h pixels of cf from buf (indexed formats: palette first). buf must
 * hold lv_draw_buf_width_to_stride(w, cf) * h bytes plus the palette.
 */
void lv_canvas_set_buffer(lv_obj_t * obj, void * buf, int32_t w, int32_t h, lv_color_format_t cf);
void lv_canvas_set_draw_buf(lv_obj_t * obj, lv_draw_buf_t * draw_buf);
lv_draw_buf_t * lv_canvas_get_draw_buf(lv_obj_t * obj);
const void * lv_canvas_get_buf(lv_obj_t * obj);
/** Set one pixel; indexed formats take the index from color.blue. */
void lv_canvas_set_px(lv_obj_t * obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
lv_color32_t lv_canvas_get_px(lv_obj_t * obj, int32_t x, int32_t y);
void lv_canvas_set_palette(lv_obj_t * obj, uint8_t index, lv_color32_t color);
void lv_canvas_fill_bg(lv_obj_t * obj, lv_color_t color, lv_opa_t opa);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_CANVAS_H */
