/**
 * @file lv_display_private.h
 * Display record and the hooks the object core uses to reach it.
 */
#ifndef LV_DISPLAY_PRIVATE_H
#define LV_DISPLAY_PRIVATE_H

#include "lv_display.h"
#include "../core/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _lv_display_t {
    lv_display_t * next;
    int32_t hor_res;
    int32_t ver_res;
    int32_t dpi;
    int32_t offset_x;
    int32_t offset_y;
    lv_color_format_t color_format;
    lv_display_render_mode_t render_mode;
    bool antialiasing;
    lv_draw_buf_t static_buf_1;
    lv_draw_buf_t static_buf_2;
    lv_draw_buf_t * buf_1;
    lv_draw_buf_t * buf_2;
    lv_draw_buf_t * buf_act;
    uint32_t buf_size; /**< bytes given for buf_1 (partial mode stripes) */
    lv_display_flush_cb_t flush_cb;
    lv_display_flush_wait_cb_t flush_wait_cb;
    volatile int flushing;
    volatile int flushing_last;
    bool rendering_in_progress;
    lv_area_t inv_areas[LV_INV_BUF_SIZE];
    uint32_t inv_p;
    lv_obj_t ** screens;
    uint32_t screen_cnt;
    lv_obj_t * act_scr;
    lv_obj_t * prev_scr;
    lv_obj_t * bottom_layer;
    lv_obj_t * top_layer;
    lv_obj_t * sys_layer;
    lv_theme_t * theme;
    lv_timer_t * refr_timer;
    void * user_data;
    void * driver_data;
    lv_event_dsc_t * events;
    uint32_t event_cnt;
    uint32_t last_activity_time;
};

/** Append a new screen to the default display (used by object creation). */
LV_INTERNAL lv_display_t * lv_display_add_screen(lv_obj_t * scr);
/** Take a deleted screen out of its display's lists. */
LV_INTERNAL void lv_display_remove_screen(lv_obj_t * scr);
/** Draw obj and its children into layer (clipped by layer->_clip_area). */
LV_INTERNAL void lv_obj_redraw(lv_layer_t * layer, lv_obj_t * obj);
LV_INTERNAL void lv_display_send_event(lv_display_t * disp, lv_event_code_t code, void * param);

/** Internal: mark an area (display coordinates) for redraw; NULL = the whole
 *  display. Applications invalidate objects (lv_obj_invalidate) instead. */
void lv_display_mark_invalid(lv_display_t * disp, const lv_area_t * area);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_DISPLAY_PRIVATE_H */
