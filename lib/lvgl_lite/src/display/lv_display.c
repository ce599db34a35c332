/**
 * @file lv_display.c
 * Displays and their refresh. Invalidated areas are collected per display
 * (overlapping ones are merged when that costs no more pixels than drawing
 * both); the refresh timer lays out the screens, draws each area from the
 * bottom layer up to the system layer into the frame buffer and calls the
 * flush callback once per area, waiting for lv_display_flush_ready each time.
 */
#include "lv_display_private.h"
#include "../core/lv_obj_internal.h"
#include "../draw/lv_draw.h"
#include "../misc/lv_timer.h"
#include "../misc/lv_log.h"
#include "../themes/lv_theme.h"
#include "../tick/lv_tick.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"

/* Head of the singly linked list of every display; lv_display_create pushes onto the front, so the
   list runs newest first. */
static lv_display_t * disp_head;
/* Display that NULL arguments fall back to; used by resolve() and by lv_display_add_screen to
   choose where a new screen goes. */
static lv_display_t * disp_def;

static void refr_timer_cb(lv_timer_t * t);

/* With NULL this starts the walk at the newest display; otherwise it returns the next older one,
   or NULL at the end. */
lv_display_t * lv_display_get_next(lv_display_t * disp) { return disp ? disp->next : disp_head; }
void lv_display_set_default(lv_display_t * disp) { disp_def = disp; }
lv_display_t * lv_display_get_default(void) { return disp_def; }

/* Shared by most setters and getters so that a NULL display means the default one. */
static lv_display_t * resolve(lv_display_t * disp) { return disp ? disp : disp_def; }

lv_display_t * lv_display_create(int32_t hor_res, int32_t ver_res)
{
    if(hor_res <= 0 || ver_res <= 0) {
        LV_LOG_WARN("bad display size %d x %d", (int)hor_res, (int)ver_res);
        return NULL;
    }
    /* Zeroed allocation leaves buffers, callbacks, events, screens and invalid areas empty until
       they are set. */
    lv_display_t * disp = lv_malloc_zeroed(sizeof(lv_display_t));
    if(disp == NULL) return NULL;
    disp->hor_res = hor_res;
    disp->ver_res = ver_res;
    disp->dpi = LV_DPI_DEF;
    disp->color_format = LV_COLOR_FORMAT_NATIVE;
    /* Antialiasing starts on only for colour depths above 8 bits. */
    disp->antialiasing = LV_COLOR_DEPTH > 8;
    disp->last_activity_time = lv_tick_get();
    disp->next = disp_head;
    disp_head = disp;
    /* The refresh timer carries the display as user data; refr_timer_cb casts it back.
       lv_timer_ready makes the first refresh run on the next timer pass instead of after a full
       period. */
    disp->refr_timer = lv_timer_create(refr_timer_cb, LV_DEF_REFR_PERIOD, disp);
    if(disp->refr_timer) lv_timer_ready(disp->refr_timer);

    /* The new display is made default only while the four layer objects are created, so they
       attach to it; afterwards the earlier default is restored, and only the first display created
       stays default. */
    lv_display_t * prev_def = disp_def;
    disp_def = disp;
    disp->bottom_layer = lv_obj_create(NULL);
    disp->act_scr = lv_obj_create(NULL);
    disp->top_layer = lv_obj_create(NULL);
    disp->sys_layer = lv_obj_create(NULL);
    disp_def = prev_def ? prev_def : disp;
    /* If any layer failed to be created, lv_display_delete removes the ones that were made,
       unlinks the display and frees it. */
    if(!disp->bottom_layer || !disp->act_scr || !disp->top_layer || !disp->sys_layer) {
        lv_display_delete(disp);
        return NULL;
    }
    lv_obj_remove_style_all(disp->bottom_layer);
    lv_obj_remove_style_all(disp->top_layer);
    lv_obj_remove_style_all(disp->sys_layer);
    lv_obj_remove_flag(disp->top_layer, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_remove_flag(disp->sys_layer, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_set_scrollbar_mode(disp->bottom_layer, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_scrollbar_mode(disp->top_layer, LV_SCROLLBAR_MODE_OFF);
    lv_obj_set_scrollbar_mode(disp->sys_layer, LV_SCROLLBAR_MODE_OFF);
    /* Passing NULL marks the whole screen dirty so the first refresh draws everything. */
    lv_display_mark_invalid(disp, NULL);
    return disp;
}

void lv_display_delete(lv_display_t * disp)
{
    if(disp == NULL) return;
    lv_display_t * prev_def = disp_def;
    disp_def = disp; /* screens look up their display through the default while dying */
    /* Deletes the last screen each pass; lv_display_remove_screen shrinks screen_cnt. If a
       deletion does not lower the count the loop stops instead of spinning. */
    while(disp->screen_cnt > 0) {
        uint32_t before = disp->screen_cnt;
        lv_obj_delete(disp->screens[disp->screen_cnt - 1]);
        if(disp->screen_cnt == before) break;
    }
    /* A display that was default stops being default; the default then falls to the newest
       remaining display once this one is unlinked. */
    disp_def = prev_def == disp ? NULL : prev_def;
    lv_free(disp->screens);
    lv_free(disp->events);
    if(disp->refr_timer) lv_timer_delete(disp->refr_timer);
    /* Walks the link pointers so removing the head and removing a middle node use the same code. */
    lv_display_t ** pp = &disp_head;
    while(*pp && *pp != disp) pp = &(*pp)->next;
    if(*pp) *pp = disp->next;
    if(disp_def == NULL) disp_def = disp_head;
    lv_free(disp);
}

lv_display_t * lv_display_add_screen(lv_obj_t * scr)
{
    /* New screens always join the default display, which is why lv_display_create and
       lv_display_delete switch the default around screen work. */
    lv_display_t * disp = disp_def;
    if(disp == NULL) return NULL;
    lv_obj_t ** s = lv_realloc(disp->screens, (disp->screen_cnt + 1) * sizeof(lv_obj_t *));
    /* On allocation failure the old array and count stay as they were. */
    if(s == NULL) return NULL;
    disp->screens = s;
    disp->screens[disp->screen_cnt++] = scr;
    return disp;
}

void lv_display_remove_screen(lv_obj_t * scr)
{
    lv_display_t * disp = scr->disp;
    if(disp == NULL) return;
    for(uint32_t i = 0; i < disp->screen_cnt; i++) {
        if(disp->screens[i] == scr) {
            /* Shifts the later entries down one slot, keeping the remaining screens in order. */
            lv_memmove(&disp->screens[i], &disp->screens[i + 1], (disp->screen_cnt - i - 1) * sizeof(lv_obj_t *));
            disp->screen_cnt--;
            break;
        }
    }
    /* Any role that pointed at the removed screen is cleared, so later refreshes and getters see
       NULL instead of a freed object. */
    if(disp->act_scr == scr) disp->act_scr = NULL;
    if(disp->prev_scr == scr) disp->prev_scr = NULL;
    if(disp->bottom_layer == scr) disp->bottom_layer = NULL;
    if(disp->top_layer == scr) disp->top_layer = NULL;
    if(disp->sys_layer == scr) disp->sys_layer = NULL;
}

LV_INTERNAL void lv_display_refresh_all_styles(void);
void lv_display_refresh_all_styles(void)
{
    for(lv_display_t * d = disp_head; d; d = d->next) {
        /* Restyles every part and property of every screen on every display. */
        for(uint32_t i = 0; i < d->screen_cnt; i++) lv_obj_refresh_style(d->screens[i], LV_PART_ANY, LV_STYLE_PROP_ANY);
    }
}

/* ---------------------------------------------------------------- setters */

void lv_display_set_resolution(lv_display_t * disp, int32_t hor_res, int32_t ver_res)
{
    disp = resolve(disp);
    if(disp == NULL || hor_res <= 0 || ver_res <= 0) return;
    /* Same size or invalid size is a no-op; no events are sent. */
    if(disp->hor_res == hor_res && disp->ver_res == ver_res) return;
    disp->hor_res = hor_res;
    disp->ver_res = ver_res;
    for(uint32_t i = 0; i < disp->screen_cnt; i++) {
        lv_obj_t * s = disp->screens[i];
        lv_area_t ori = s->coords;
        /* Every screen, layers included, is resized to cover the new resolution; the old
           coordinates go along with LV_EVENT_SIZE_CHANGED. */
        lv_area_set(&s->coords, 0, 0, hor_res - 1, ver_res - 1);
        lv_obj_send_event(s, LV_EVENT_SIZE_CHANGED, &ori);
    }
    lv_display_send_event(disp, LV_EVENT_RESOLUTION_CHANGED, NULL);
    lv_display_mark_invalid(disp, NULL);
}

int32_t lv_display_get_horizontal_resolution(const lv_display_t * disp)
{
    /* Same NULL fallback as resolve(), written inline because the pointer is const. */
    disp = disp ? disp : disp_def;
    return disp ? disp->hor_res : 0;
}

int32_t lv_display_get_vertical_resolution(const lv_display_t * disp)
{
    disp = disp ? disp : disp_def;
    return disp ? disp->ver_res : 0;
}

void lv_display_set_dpi(lv_display_t * disp, int32_t dpi)
{
    disp = resolve(disp);
    if(disp) disp->dpi = dpi;
}

int32_t lv_display_get_dpi(const lv_display_t * disp)
{
    disp = disp ? disp : disp_def;
    /* With no display at all the default DPI is reported, so lv_display_dpx still scales. */
    return disp ? disp->dpi : LV_DPI_DEF;
}

void lv_display_set_antialiasing(lv_display_t * disp, bool en)
{
    disp = resolve(disp);
    if(disp) disp->antialiasing = en;
}

bool lv_display_get_antialiasing(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->antialiasing : false;
}

void lv_display_set_offset(lv_display_t * disp, int32_t x, int32_t y)
{
    /* The offset shifts only the area handed to the flush callback and flush events; drawing still
       uses screen coordinates. */
    disp = resolve(disp);
    if(disp == NULL) return;
    disp->offset_x = x;
    disp->offset_y = y;
}

static bool check_buffer(lv_display_t * disp, lv_draw_buf_t * b, lv_display_render_mode_t mode)
{
    /* Partial mode needs at least one full-width row; other modes need the whole screen. Example:
       a 640-byte stride and 240 rows need 153600 bytes outside partial mode. */
    uint32_t stride = lv_draw_buf_width_to_stride((uint32_t)disp->hor_res, disp->color_format);
    if(mode == LV_DISPLAY_RENDER_MODE_PARTIAL) return b->data_size >= stride;
    return b->data_size >= stride * (uint32_t)disp->ver_res;
}

static void wrap_buffer(lv_display_t * disp, lv_draw_buf_t * b, void * mem, uint32_t size)
{
    uint32_t stride = lv_draw_buf_width_to_stride((uint32_t)disp->hor_res, disp->color_format);
    /* Rows is how many full-width lines fit, capped at the screen height. Example: a 640-byte
       stride and 6400 bytes give 10 rows. */
    uint32_t rows = stride ? size / stride : 0;
    if(rows > (uint32_t)disp->ver_res) rows = (uint32_t)disp->ver_res;
    lv_memzero(b, sizeof(*b));
    b->header.magic = LV_IMAGE_HEADER_MAGIC;
    b->header.cf = disp->color_format;
    b->header.w = (uint32_t)disp->hor_res;
    b->header.h = rows;
    b->header.stride = stride;
    b->data = mem;
    b->unaligned_data = mem;
    b->data_size = size;
}

void lv_display_set_buffers(lv_display_t * disp, void * buf1, void * buf2, uint32_t buf_size,
                            lv_display_render_mode_t render_mode)
{
    disp = resolve(disp);
    if(disp == NULL) return;
    /* All buffer pointers are cleared first, so a NULL or too-small buffer leaves the display
       without one and refresh then drops its invalid areas. */
    disp->buf_1 = NULL;
    disp->buf_2 = NULL;
    disp->buf_act = NULL;
    if(buf1 == NULL) return;
    disp->render_mode = render_mode;
    disp->buf_size = buf_size;
    wrap_buffer(disp, &disp->static_buf_1, buf1, buf_size);
    if(!check_buffer(disp, &disp->static_buf_1, render_mode)) {
        LV_LOG_ERROR("display buffer of %u bytes is too small", (unsigned)buf_size);
        return;
    }
    disp->buf_1 = &disp->static_buf_1;
    if(buf2) {
        /* The second buffer gets the same size and is not checked separately. */
        wrap_buffer(disp, &disp->static_buf_2, buf2, buf_size);
        disp->buf_2 = &disp->static_buf_2;
    }
    disp->buf_act = disp->buf_1;
    lv_display_mark_invalid(disp, NULL);
}

void lv_display_set_draw_buffers(lv_display_t * disp, lv_draw_buf_t * buf1, lv_draw_buf_t * buf2)
{
    disp = resolve(disp);
    if(disp == NULL) return;
    /* Caller-built draw buffers are taken as given, with no size check; buf_size follows the first
       one. */
    disp->buf_1 = buf1;
    disp->buf_2 = buf2;
    disp->buf_act = buf1;
    disp->buf_size = buf1 ? buf1->data_size : 0;
}

void lv_display_set_render_mode(lv_display_t * disp, lv_display_render_mode_t render_mode)
{
    disp = resolve(disp);
    if(disp) disp->render_mode = render_mode;
}

void lv_display_set_color_format(lv_display_t * disp, lv_color_format_t color_format)
{
    disp = resolve(disp);
    if(disp == NULL) return;
    disp->color_format = color_format;
    /* Only buffers wrapped by lv_display_set_buffers are rebuilt, because the stride depends on
       the colour format; a buffer too small for the new format is dropped. */
    if(disp->buf_1 == &disp->static_buf_1) {
        wrap_buffer(disp, &disp->static_buf_1, disp->static_buf_1.data, disp->buf_size);
        if(!check_buffer(disp, &disp->static_buf_1, disp->render_mode)) {
            LV_LOG_ERROR("display buffer is too small for the new colour format");
            disp->buf_1 = disp->buf_act = NULL;
        }
    }
    if(disp->buf_2 == &disp->static_buf_2) wrap_buffer(disp, &disp->static_buf_2, disp->static_buf_2.data, disp->buf_size);
    lv_display_send_event(disp, LV_EVENT_COLOR_FORMAT_CHANGED, NULL);
    lv_display_mark_invalid(disp, NULL);
}

lv_color_format_t lv_display_get_color_format(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->color_format : LV_COLOR_FORMAT_UNKNOWN;
}

lv_draw_buf_t * lv_display_get_buf_active(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->buf_act : NULL;
}

void lv_display_set_flush_cb(lv_display_t * disp, lv_display_flush_cb_t flush_cb)
{
    disp = resolve(disp);
    if(disp) disp->flush_cb = flush_cb;
}

void lv_display_set_flush_wait_cb(lv_display_t * disp, lv_display_flush_wait_cb_t wait_cb)
{
    disp = resolve(disp);
    if(disp) disp->flush_wait_cb = wait_cb;
}

void lv_display_flush_ready(lv_display_t * disp)
{
    /* Clears the flag wait_flush spins on; it may be called from the flush callback itself or
       later, for example from an interrupt. */
    if(disp) disp->flushing = 0;
}

bool lv_display_flush_is_last(lv_display_t * disp)
{
    disp = resolve(disp);
    /* True during the flush of the last area or stripe of a refresh, as set by refr_display. */
    return disp && disp->flushing_last;
}

bool lv_display_is_double_buffered(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp && disp->buf_2 != NULL;
}

lv_obj_t * lv_display_get_screen_active(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->act_scr : NULL;
}
lv_obj_t * lv_display_get_screen_prev(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->prev_scr : NULL;
}
lv_obj_t * lv_display_get_layer_top(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->top_layer : NULL;
}
lv_obj_t * lv_display_get_layer_sys(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->sys_layer : NULL;
}
lv_obj_t * lv_display_get_layer_bottom(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->bottom_layer : NULL;
}
lv_obj_t * lv_screen_active(void) { return lv_display_get_screen_active(NULL); }
lv_obj_t * lv_layer_top(void) { return lv_display_get_layer_top(NULL); }
lv_obj_t * lv_layer_sys(void) { return lv_display_get_layer_sys(NULL); }
lv_obj_t * lv_layer_bottom(void) { return lv_display_get_layer_bottom(NULL); }

void lv_screen_load(lv_obj_t * scr)
{
    /* Only a top-level object that belongs to a display can be loaded. */
    if(scr == NULL || scr->parent != NULL || scr->disp == NULL) return;
    lv_display_t * disp = scr->disp;
    if(disp->act_scr == scr) return;
    lv_obj_t * old = disp->act_scr;
    /* Events run in the order: old unload start, new load start, new loaded, old unloaded;
       prev_scr is cleared because no animation keeps the old screen. */
    if(old) lv_obj_send_event(old, LV_EVENT_SCREEN_UNLOAD_START, NULL);
    lv_obj_send_event(scr, LV_EVENT_SCREEN_LOAD_START, NULL);
    disp->prev_scr = NULL;
    disp->act_scr = scr;
    lv_obj_send_event(scr, LV_EVENT_SCREEN_LOADED, NULL);
    if(old) lv_obj_send_event(old, LV_EVENT_SCREEN_UNLOADED, NULL);
    lv_display_mark_invalid(disp, NULL);
}

void lv_display_set_theme(lv_display_t * disp, lv_theme_t * th)
{
    disp = resolve(disp);
    if(disp == NULL) return;
    disp->theme = th;
    /* The theme is applied at once only when the display has exactly four screens and none of them
       has children, and then only to the first one. */
    if(disp->screen_cnt == 4 && disp->screens[0]->child_cnt == 0 && disp->screens[1]->child_cnt == 0 &&
       disp->screens[2]->child_cnt == 0 && disp->screens[3]->child_cnt == 0) {
        lv_theme_apply(disp->screens[0]);
    }
}

lv_theme_t * lv_display_get_theme(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->theme : NULL;
}

void lv_display_set_user_data(lv_display_t * disp, void * user_data)
{
    disp = resolve(disp);
    if(disp) disp->user_data = user_data;
}
void * lv_display_get_user_data(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->user_data : NULL;
}
void lv_display_set_driver_data(lv_display_t * disp, void * driver_data)
{
    disp = resolve(disp);
    if(disp) disp->driver_data = driver_data;
}
void * lv_display_get_driver_data(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->driver_data : NULL;
}

lv_timer_t * lv_display_get_refr_timer(lv_display_t * disp)
{
    disp = resolve(disp);
    return disp ? disp->refr_timer : NULL;
}

void lv_display_delete_refr_timer(lv_display_t * disp)
{
    disp = resolve(disp);
    if(disp == NULL || disp->refr_timer == NULL) return;
    lv_timer_delete(disp->refr_timer);
    disp->refr_timer = NULL;
}

void lv_display_add_event_cb(lv_display_t * disp, lv_event_cb_t event_cb, lv_event_code_t filter, void * user_data)
{
    disp = resolve(disp);
    if(disp == NULL || event_cb == NULL) return;
    /* Handlers are appended, so they run in the order they were added; on allocation failure
       nothing is added. */
    lv_event_dsc_t * n = lv_realloc(disp->events, (disp->event_cnt + 1) * sizeof(lv_event_dsc_t));
    if(n == NULL) return;
    disp->events = n;
    n[disp->event_cnt].cb = event_cb;
    n[disp->event_cnt].user_data = user_data;
    n[disp->event_cnt].filter = filter;
    disp->event_cnt++;
}

void lv_display_send_event(lv_display_t * disp, lv_event_code_t code, void * param)
{
    /* Expects a non-NULL display; there is no default fallback here. */
    for(uint32_t i = 0; i < disp->event_cnt; i++) {
        lv_event_dsc_t d = disp->events[i];
        /* A filter of LV_EVENT_ALL matches every code; any other filter must equal the code. */
        if(d.filter != LV_EVENT_ALL && d.filter != (uint32_t)code) continue;
        lv_event_t e;
        lv_memzero(&e, sizeof(e));
        e.current_target = disp;
        e.original_target = disp;
        e.code = code;
        e.param = param;
        e.user_data = d.user_data;
        d.cb(&e);
        /* A handler can set stop_processing to skip the handlers after it. */
        if(e.stop_processing) break;
    }
}

uint32_t lv_display_get_inactive_time(const lv_display_t * disp)
{
    if(disp == NULL) {
        /* With NULL, the smallest idle time over all displays is returned; with no displays the
           result is UINT32_MAX. */
        uint32_t t = UINT32_MAX;
        for(lv_display_t * d = disp_head; d; d = d->next) t = LV_MIN(t, lv_tick_elaps(d->last_activity_time));
        return t;
    }
    return lv_tick_elaps(disp->last_activity_time);
}

void lv_display_trigger_activity(lv_display_t * disp)
{
    disp = resolve(disp);
    if(disp) disp->last_activity_time = lv_tick_get();
}

int32_t lv_display_dpx(const lv_display_t * disp, int32_t n)
{
    int32_t dpi = lv_display_get_dpi(disp);
    /* Scales n from 160 DPI with rounding, and any nonzero n gives at least 1. Example: dpi 130, n
       10 gives (1300 + 80) / 160 = 8. */
    return n == 0 ? 0 : LV_MAX((dpi * n + 80) / 160, 1);
}

int32_t lv_dpx(int32_t n) { return lv_display_dpx(NULL, n); }

/* ---------------------------------------------------------- invalidation */

void lv_display_mark_invalid(lv_display_t * disp, const lv_area_t * area)
{
    disp = resolve(disp);
    /* Invalidations made while drawing are ignored; they cannot be added to the list being drawn. */
    if(disp == NULL || disp->rendering_in_progress) return;
    lv_area_t scr = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    lv_area_t a;
    if(area == NULL) {
        /* NULL replaces the whole list with one full-screen area. */
        disp->inv_areas[0] = scr;
        disp->inv_p = 1;
        return;
    }
    if(!lv_area_intersect(&a, area, &scr)) return;
    /* In full mode any dirty area grows to the whole screen. */
    if(disp->render_mode == LV_DISPLAY_RENDER_MODE_FULL) a = scr;
    for(uint32_t i = 0; i < disp->inv_p; i++) {
        /* An area already inside a listed one adds nothing. */
        if(lv_area_is_in(&a, &disp->inv_areas[i], 0)) return;
    }
    /* merge with an overlapping area when the union is no larger than both */
    for(uint32_t i = 0; i < disp->inv_p; i++) {
        lv_area_t j;
        lv_area_join(&j, &a, &disp->inv_areas[i]);
        /* Joins when the bounding box is no larger than the two sizes added up. Example:
           (0,0)-(9,9) and (5,0)-(14,9) are 100 pixels each; their union (0,0)-(14,9) is 150, not
           over 200, so they merge. */
        if(lv_area_get_size(&j) <= lv_area_get_size(&a) + lv_area_get_size(&disp->inv_areas[i])) {
            disp->inv_areas[i] = j;
            return;
        }
    }
    /* When the list is full it collapses to a single full-screen area. */
    if(disp->inv_p < LV_INV_BUF_SIZE) disp->inv_areas[disp->inv_p++] = a;
    else {
        disp->inv_areas[0] = scr;
        disp->inv_p = 1;
    }
}

/* ---------------------------------------------------------------- refresh */

void lv_obj_redraw(lv_layer_t * layer, lv_obj_t * obj)
{
    /* Hidden objects skip drawing for themselves and all their children. */
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
    lv_area_t saved = layer->_clip_area;
    lv_area_t clip_obj;
    bool self_visible = lv_area_intersect(&clip_obj, &obj->coords, &saved);
    if(self_visible) {
        layer->_clip_area = clip_obj;
        lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_BEGIN, layer);
        lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN, layer);
        lv_obj_send_event(obj, LV_EVENT_DRAW_MAIN_END, layer);
    }
    lv_area_t clip_children = saved;
    bool children_visible = true;
    /* Without overflow visible, children are clipped to the object and are skipped when the object
       is outside the clip; with it, children use the incoming clip and are drawn even if the
       object is not. */
    if(!lv_obj_has_flag(obj, LV_OBJ_FLAG_OVERFLOW_VISIBLE)) children_visible = self_visible;
    if(children_visible) {
        if(!lv_obj_has_flag(obj, LV_OBJ_FLAG_OVERFLOW_VISIBLE)) clip_children = clip_obj;
        for(uint32_t i = 0; i < obj->child_cnt; i++) {
            layer->_clip_area = clip_children;
            lv_obj_redraw(layer, obj->children[i]);
        }
    }
    /* Post events come after the children, so they draw on top of them. */
    if(self_visible) {
        layer->_clip_area = clip_obj;
        lv_obj_send_event(obj, LV_EVENT_DRAW_POST_BEGIN, layer);
        lv_obj_send_event(obj, LV_EVENT_DRAW_POST, layer);
        lv_obj_send_event(obj, LV_EVENT_DRAW_POST_END, layer);
    }
    /* Restoring the clip lets siblings and the caller go on with the clip they passed in. */
    layer->_clip_area = saved;
}

static void wait_flush(lv_display_t * disp)
{
    /* The start event is sent only when a flush is still pending, while the finish event is always
       sent. */
    if(disp->flushing) lv_display_send_event(disp, LV_EVENT_FLUSH_WAIT_START, NULL);
    /* Spins until lv_display_flush_ready clears the flag, calling the wait callback on each pass
       if one is set. */
    while(disp->flushing) {
        if(disp->flush_wait_cb) disp->flush_wait_cb(disp);
    }
    lv_display_send_event(disp, LV_EVENT_FLUSH_WAIT_FINISH, NULL);
}

static void draw_area(lv_display_t * disp, lv_layer_t * layer, const lv_area_t * area)
{
    layer->_clip_area = *area;
    /* Formats with alpha start from a cleared area so old pixels do not show through. The area is
       made local to the buffer: a stripe at y 40 whose buffer starts at y 40 clears from row 0. */
    if(lv_color_format_has_alpha(disp->color_format)) {
        lv_area_t local = *area;
        lv_area_move(&local, -layer->buf_area.x1, -layer->buf_area.y1);
        lv_draw_buf_clear(layer->draw_buf, &local);
    }
    /* Draws from the bottom layer up, so the system layer ends on top. */
    lv_obj_t * order[4] = {disp->bottom_layer, disp->act_scr, disp->top_layer, disp->sys_layer};
    for(int i = 0; i < 4; i++) {
        if(order[i]) {
            layer->_clip_area = *area;
            /* The clip is reset before each layer so every layer is clipped to the area alone. */
            lv_obj_redraw(layer, order[i]);
        }
    }
}

static void flush(lv_display_t * disp, const lv_area_t * area, uint8_t * px, bool last)
{
    disp->flushing = 1;
    disp->flushing_last = last;
    lv_area_t a = *area;
    lv_area_move(&a, disp->offset_x, disp->offset_y);
    lv_display_send_event(disp, LV_EVENT_FLUSH_START, &a);
    if(disp->flush_cb) disp->flush_cb(disp, &a, px);
    else disp->flushing = 0;
    wait_flush(disp);
    lv_display_send_event(disp, LV_EVENT_FLUSH_FINISH, &a);
}

static void refr_display(lv_display_t * disp)
{
    /* Layout runs on every tick even with nothing dirty, since layout changes can invalidate areas
       themselves. */
    lv_obj_t * scrs[4] = {disp->act_scr, disp->top_layer, disp->sys_layer, disp->bottom_layer};
    for(int i = 0; i < 4; i++) {
        if(scrs[i]) lv_obj_update_layout(scrs[i]);
    }
    if(disp->inv_p == 0) return;
    /* Without a buffer the pending areas are discarded rather than kept. */
    if(disp->buf_act == NULL) {
        disp->inv_p = 0;
        return;
    }
    lv_display_send_event(disp, LV_EVENT_REFR_START, NULL);
    /* Waits for the previous refresh's last flush before reusing its buffer. */
    wait_flush(disp);
    disp->rendering_in_progress = true;
    lv_display_send_event(disp, LV_EVENT_RENDER_START, NULL);
    lv_draw_buf_t * buf = disp->buf_act;
    lv_layer_t layer;
    lv_memzero(&layer, sizeof(layer));
    layer.color_format = disp->color_format;
    layer.antialias = disp->antialiasing;
    uint32_t n = disp->inv_p;
    lv_area_t areas[LV_INV_BUF_SIZE];
    /* Works from a copy of the list so the list can be reset after rendering. */
    lv_memcpy(areas, disp->inv_areas, n * sizeof(lv_area_t));
    if(disp->render_mode == LV_DISPLAY_RENDER_MODE_PARTIAL) {
        for(uint32_t i = 0; i < n; i++) {
            int32_t w = lv_area_get_width(&areas[i]);
            uint32_t area_stride = lv_draw_buf_width_to_stride((uint32_t)w, disp->color_format);
            /* Each area is cut into stripes of as many rows as fit. Example: width 100 with a
               200-byte stride and 2000 bytes gives 10 rows, so rows 0 to 24 draw as 0-9, 10-19 and
               20-24. An area too wide for one row is skipped. */
            int32_t rows = (int32_t)(disp->buf_size / (area_stride ? area_stride : 1));
            if(rows < 1) continue;
            for(int32_t y = areas[i].y1; y <= areas[i].y2; y += rows) {
                lv_area_t stripe = {areas[i].x1, y, areas[i].x2, LV_MIN(areas[i].y2, y + rows - 1)};
                lv_draw_buf_t view;
                /* Every stripe reuses the start of the same buffer, so it must be flushed and
                   waited on before the next one is drawn. */
                lv_draw_buf_init(&view, (uint32_t)w, (uint32_t)lv_area_get_height(&stripe), disp->color_format, area_stride,
                                 buf->data, disp->buf_size);
                layer.draw_buf = &view;
                layer.buf_area = stripe;
                draw_area(disp, &layer, &stripe);
                /* Only the final stripe of the last area is flagged as last. */
                flush(disp, &stripe, buf->data, i == n - 1 && stripe.y2 == areas[i].y2);
            }
        }
    }
    else {
        layer.draw_buf = buf;
        lv_area_set(&layer.buf_area, 0, 0, disp->hor_res - 1, disp->ver_res - 1);
        /* Full mode always redraws one whole-screen area, whatever was listed. */
        if(disp->render_mode == LV_DISPLAY_RENDER_MODE_FULL) {
            n = 1;
            areas[0] = layer.buf_area;
        }
        /* All areas are drawn before any is flushed, since they share one screen-sized buffer. */
        for(uint32_t i = 0; i < n; i++) draw_area(disp, &layer, &areas[i]);
        for(uint32_t i = 0; i < n; i++) flush(disp, &areas[i], buf->data, i == n - 1);
        /* Buffers alternate only in full mode with a second buffer; otherwise the same buffer is
           drawn into every refresh. */
        if(disp->buf_2 && disp->render_mode == LV_DISPLAY_RENDER_MODE_FULL) {
            disp->buf_act = disp->buf_act == disp->buf_1 ? disp->buf_2 : disp->buf_1;
        }
    }
    /* Clearing the list before rendering_in_progress is dropped means only invalidations made
       after this refresh remain. */
    disp->inv_p = 0;
    disp->rendering_in_progress = false;
    lv_display_send_event(disp, LV_EVENT_RENDER_READY, NULL);
    lv_display_send_event(disp, LV_EVENT_REFR_READY, NULL);
}

void lv_refr_now(lv_display_t * disp)
{
    if(disp) {
        refr_display(disp);
        return;
    }
    /* NULL refreshes every display at once instead of waiting for their timers. */
    for(lv_display_t * d = disp_head; d; d = d->next) refr_display(d);
}

static void refr_timer_cb(lv_timer_t * t) { refr_display((lv_display_t *)t->user_data); }

LV_INTERNAL void lv_display_core_deinit(void);
void lv_display_core_deinit(void)
{
    while(disp_head) lv_display_delete(disp_head);
    disp_def = NULL;
}
