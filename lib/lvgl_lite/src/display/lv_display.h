/**
 * @file lv_display.h
 * A display: resolution, colour format, a draw buffer, a flush callback, its
 * screens and layers, a theme and the refresh timer that redraws what changed.
 */
#ifndef LV_DISPLAY_H
#define LV_DISPLAY_H

#include "../misc/lv_types.h"
#include "../misc/lv_area.h"
#include "../misc/lv_color.h"
#include "../misc/lv_event.h"
#include "../draw/lv_draw_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_DISPLAY_RENDER_MODE_PARTIAL = 0,
    LV_DISPLAY_RENDER_MODE_DIRECT = 1,
    LV_DISPLAY_RENDER_MODE_FULL = 2,
} lv_display_render_mode_t;

typedef enum {
    LV_DISPLAY_ROTATION_0 = 0,
    LV_DISPLAY_ROTATION_90,
    LV_DISPLAY_ROTATION_180,
    LV_DISPLAY_ROTATION_270,
} lv_display_rotation_t;

typedef void (*lv_display_flush_cb_t)(lv_display_t * disp, const lv_area_t * area, uint8_t * px_map);
typedef void (*lv_display_flush_wait_cb_t)(lv_display_t * disp);

lv_display_t * lv_display_create(int32_t hor_res, int32_t ver_res);
/** Delete the display, its screens and its refresh timer. */
void lv_display_delete(lv_display_t * disp);
void lv_display_set_default(lv_display_t * disp);
lv_display_t * lv_display_get_default(void);
lv_display_t * lv_display_get_next(lv_display_t * disp);

void lv_display_set_resolution(lv_display_t * disp, int32_t hor_res, int32_t ver_res);
int32_t lv_display_get_horizontal_resolution(const lv_display_t * disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t * disp);
void lv_display_set_dpi(lv_display_t * disp, int32_t dpi);
int32_t lv_display_get_dpi(const lv_display_t * disp);
void lv_display_set_antialiasing(lv_display_t * disp, bool en);
bool lv_display_get_antialiasing(lv_display_t * disp);
void lv_display_set_offset(lv_display_t * disp, int32_t x, int32_t y);

/**
 * Give the display its frame memory. In direct and full mode buf1 must hold a
 * whole frame (stride * ver_res bytes); otherwise the call logs an error and
 * leaves the display without buffer (nothing is drawn).
 */
void lv_display_set_buffers(lv_display_t * disp, void * buf1, void * buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode);
void lv_display_set_draw_buffers(lv_display_t * disp, lv_draw_buf_t * buf1, lv_draw_buf_t * buf2);
void lv_display_set_render_mode(lv_display_t * disp, lv_display_render_mode_t render_mode);
void lv_display_set_color_format(lv_display_t * disp, lv_color_format_t color_format);
lv_color_format_t lv_display_get_color_format(lv_display_t * disp);
lv_draw_buf_t * lv_display_get_buf_active(lv_display_t * disp);
void lv_display_set_flush_cb(lv_display_t * disp, lv_display_flush_cb_t flush_cb);
void lv_display_set_flush_wait_cb(lv_display_t * disp, lv_display_flush_wait_cb_t wait_cb);
/** Tell the library the last flush is done (the buffer may be drawn again). */
void lv_display_flush_ready(lv_display_t * disp);
/** true while flushing the last area of a refresh. */
bool lv_display_flush_is_last(lv_display_t * disp);
bool lv_display_is_double_buffered(lv_display_t * disp);

lv_obj_t * lv_display_get_screen_active(lv_display_t * disp);
lv_obj_t * lv_display_get_screen_prev(lv_display_t * disp);
lv_obj_t * lv_display_get_layer_top(lv_display_t * disp);
lv_obj_t * lv_display_get_layer_sys(lv_display_t * disp);
lv_obj_t * lv_display_get_layer_bottom(lv_display_t * disp);
void lv_screen_load(lv_obj_t * scr);
lv_obj_t * lv_screen_active(void);
lv_obj_t * lv_layer_top(void);
lv_obj_t * lv_layer_sys(void);
lv_obj_t * lv_layer_bottom(void);

void lv_display_set_theme(lv_display_t * disp, lv_theme_t * th);
lv_theme_t * lv_display_get_theme(lv_display_t * disp);

void lv_display_set_user_data(lv_display_t * disp, void * user_data);
void * lv_display_get_user_data(lv_display_t * disp);
void lv_display_set_driver_data(lv_display_t * disp, void * driver_data);
void * lv_display_get_driver_data(lv_display_t * disp);

lv_timer_t * lv_display_get_refr_timer(lv_display_t * disp);
void lv_display_delete_refr_timer(lv_display_t * disp);
void lv_display_add_event_cb(lv_display_t * disp, lv_event_cb_t event_cb, lv_event_code_t filter, void * user_data);
uint32_t lv_display_get_inactive_time(const lv_display_t * disp);
void lv_display_trigger_activity(lv_display_t * disp);

/** Redraw every invalid area of the display now (what the refresh timer does). */
void lv_refr_now(lv_display_t * disp);

int32_t lv_dpx(int32_t n);
int32_t lv_display_dpx(const lv_display_t * disp, int32_t n);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_DISPLAY_H */
