/**
 * @file lv_draw.h
 * Software drawing into a layer (a draw buffer plus the screen area it covers
 * and a clip area). Objects draw themselves in their LV_EVENT_DRAW_MAIN handler
 * with these calls; everything is clipped to layer->_clip_area.
 */
#ifndef LV_DRAW_H
#define LV_DRAW_H

#include "../misc/lv_types.h"
#include "../misc/lv_area.h"
#include "../misc/lv_color.h"
#include "../misc/lv_style.h"
#include "lv_draw_buf.h"
#include "lv_image_dsc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _lv_layer_t {
    lv_draw_buf_t * draw_buf;
    lv_area_t buf_area;    /**< screen area of pixel (0,0) .. end of the buffer */
    lv_area_t _clip_area;  /**< nothing outside is touched */
    lv_color_format_t color_format;
    bool antialias;
};

typedef struct {
    lv_opa_t opa; /**< multiplies every other opacity */
    lv_blend_mode_t blend_mode;
    int32_t radius;
    lv_color_t bg_color;
    lv_opa_t bg_opa;
    lv_grad_dir_t bg_grad_dir;
    lv_color_t bg_grad_color;
    uint8_t bg_main_stop;
    uint8_t bg_grad_stop;
    lv_opa_t bg_main_opa;
    lv_opa_t bg_grad_opa;
    lv_color_t border_color;
    int32_t border_width;
    lv_opa_t border_opa;
    lv_border_side_t border_side;
} lv_draw_rect_dsc_t;

typedef enum {
    LV_TEXT_FLAG_NONE = 0x00,
    LV_TEXT_FLAG_EXPAND = 0x01, /**< never wrap */
    LV_TEXT_FLAG_FIT = 0x02,
    LV_TEXT_FLAG_BREAK_ALL = 0x04,
} lv_text_flag_t;

typedef struct {
    const char * text;
    const lv_font_t * font;
    lv_color_t color;
    lv_opa_t opa;
    lv_blend_mode_t blend_mode;
    int32_t letter_space;
    int32_t line_space;
    int32_t ofs_x; /**< scroll offset of the text inside its area */
    int32_t ofs_y;
    lv_text_align_t align;
    lv_text_flag_t flag;
    lv_text_decor_t decor;
} lv_draw_label_dsc_t;

typedef struct {
    const void * src; /**< unused by the renderer; kept for callers */
    lv_image_header_t header;
    lv_opa_t opa;
    lv_blend_mode_t blend_mode;
    lv_color_t recolor;
    lv_opa_t recolor_opa;
} lv_draw_image_dsc_t;

void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t * dsc);
void lv_draw_label_dsc_init(lv_draw_label_dsc_t * dsc);
void lv_draw_image_dsc_init(lv_draw_image_dsc_t * dsc);

/** Fill `coords` (rounded by dsc->radius, anti-aliased) and draw its border. */
void lv_draw_rect(lv_layer_t * layer, const lv_draw_rect_dsc_t * dsc, const lv_area_t * coords);
/** Draw text laid out inside `coords` (wrapping at its width unless EXPAND). */
void lv_draw_label(lv_layer_t * layer, const lv_draw_label_dsc_t * dsc, const lv_area_t * coords);
/** Draw the pixels of `img` (I1..I8, L8, A8, RGB888, ARGB8888, XRGB8888) with its top-left at coords. */
void lv_draw_image_buf(lv_layer_t * layer, const lv_draw_image_dsc_t * dsc, const lv_draw_buf_t * img,
                       const lv_area_t * coords);
/** Fill the whole clip area with a colour (no blending). */
void lv_draw_fill_solid(lv_layer_t * layer, lv_color_t color, lv_opa_t opa);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_DRAW_H */
