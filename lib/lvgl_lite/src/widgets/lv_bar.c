/**
 * @file lv_bar.c
 * Bar: the MAIN part is the track, the INDICATOR part the filled share of the
 * content area. Horizontal when at least as wide as high (AUTO).
 */
#include "lv_bar.h"
#include "../core/lv_obj_internal.h"
#include "../draw/lv_draw.h"

#define MY_CLASS (&lv_bar_class)

static void lv_bar_constructor(const lv_obj_class_t * class_p, lv_obj_t * obj);
static void lv_bar_event(const lv_obj_class_t * class_p, lv_event_t * e);

const lv_obj_class_t lv_bar_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = lv_bar_constructor,
    .destructor_cb = NULL,
    .event_cb = lv_bar_event,
    .name = "bar",
    .width_def = LV_DPI_DEF * 2,
    .height_def = LV_DPI_DEF / 10,
    .instance_size = sizeof(lv_bar_t),
};

lv_obj_t * lv_bar_create(lv_obj_t * parent)
{
    lv_obj_t * obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

static void lv_bar_constructor(const lv_obj_class_t * class_p, lv_obj_t * obj)
{
    LV_UNUSED(class_p);
    lv_bar_t * bar = (lv_bar_t *)obj;
    bar->min_value = 0;
    bar->max_value = 100;
    bar->cur_value = 0;
    bar->start_value = 0;
    bar->mode = LV_BAR_MODE_NORMAL;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CHECKABLE);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLL_CHAIN);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

static int32_t map_range(int32_t v, int32_t min, int32_t max, int32_t len)
{
    if(max <= min) return 0;
    return (int32_t)(((int64_t)(v - min) * len) / (max - min));
}

static void draw_indicator(lv_obj_t * obj, lv_layer_t * layer)
{
    lv_bar_t * bar = (lv_bar_t *)obj;
    lv_area_t bg;
    lv_obj_get_content_coords(obj, &bg);
    int32_t w = lv_area_get_width(&bg), h = lv_area_get_height(&bg);
    if(w <= 0 || h <= 0) return;
    bool hor = bar->orientation == LV_BAR_ORIENTATION_HORIZONTAL ||
               (bar->orientation == LV_BAR_ORIENTATION_AUTO && lv_obj_get_width(obj) >= lv_obj_get_height(obj));
    int32_t len = hor ? w : h;
    int32_t from = bar->min_value;
    if(bar->mode == LV_BAR_MODE_RANGE) from = bar->start_value;
    else if(bar->mode == LV_BAR_MODE_SYMMETRICAL) from = LV_CLAMP(bar->min_value, 0, bar->max_value);
    int32_t a = map_range(LV_MIN(from, bar->cur_value), bar->min_value, bar->max_value, len);
    int32_t b = map_range(LV_MAX(from, bar->cur_value), bar->min_value, bar->max_value, len);
    if(b <= a) return;
    lv_area_t ind = bg;
    if(hor) {
        ind.x1 = bg.x1 + a;
        ind.x2 = bg.x1 + b - 1;
    }
    else {
        ind.y2 = bg.y2 - a;
        ind.y1 = bg.y2 - b + 1;
    }
    lv_draw_rect_dsc_t dsc;
    lv_obj_init_draw_rect_dsc(obj, LV_PART_INDICATOR, &dsc);
    if(dsc.bg_opa >= LV_OPA_MIN && dsc.opa >= LV_OPA_MIN) lv_draw_rect(layer, &dsc, &ind);
}

static void lv_bar_event(const lv_obj_class_t * class_p, lv_event_t * e)
{
    LV_UNUSED(class_p);
    if(lv_obj_event_base(MY_CLASS, e) != LV_RESULT_OK) return;
    if(lv_event_get_code(e) == LV_EVENT_DRAW_MAIN) {
        draw_indicator(lv_event_get_current_target_obj(e), lv_event_get_layer(e));
    }
}

void lv_bar_set_value(lv_obj_t * obj, int32_t value, lv_anim_enable_t anim)
{
    LV_UNUSED(anim);
    if(obj == NULL) return;
    lv_bar_t * bar = (lv_bar_t *)obj;
    value = LV_CLAMP(bar->min_value, value, bar->max_value);
    if(bar->cur_value == value) return;
    bar->cur_value = value;
    lv_obj_invalidate(obj);
}

void lv_bar_set_start_value(lv_obj_t * obj, int32_t start_value, lv_anim_enable_t anim)
{
    LV_UNUSED(anim);
    if(obj == NULL) return;
    lv_bar_t * bar = (lv_bar_t *)obj;
    start_value = LV_CLAMP(bar->min_value, start_value, bar->cur_value);
    if(bar->start_value == start_value) return;
    bar->start_value = start_value;
    lv_obj_invalidate(obj);
}

void lv_bar_set_range(lv_obj_t * obj, int32_t min, int32_t max)
{
    if(obj == NULL) return;
    lv_bar_t * bar = (lv_bar_t *)obj;
    if(min > max) {
        int32_t t = min;
        min = max;
        max = t;
    }
    bar->min_value = min;
    bar->max_value = max;
    bar->cur_value = LV_CLAMP(min, bar->cur_value, max);
    bar->start_value = LV_CLAMP(min, bar->start_value, bar->cur_value);
    lv_obj_invalidate(obj);
}

void lv_bar_set_mode(lv_obj_t * obj, lv_bar_mode_t mode)
{
    if(obj == NULL) return;
    ((lv_bar_t *)obj)->mode = mode;
    lv_obj_invalidate(obj);
}

void lv_bar_set_orientation(lv_obj_t * obj, lv_bar_orientation_t orientation)
{
    if(obj == NULL) return;
    ((lv_bar_t *)obj)->orientation = orientation;
    lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t * obj) { return ((const lv_bar_t *)obj)->cur_value; }
int32_t lv_bar_get_start_value(const lv_obj_t * obj) { return ((const lv_bar_t *)obj)->start_value; }
int32_t lv_bar_get_min_value(const lv_obj_t * obj) { return ((const lv_bar_t *)obj)->min_value; }
int32_t lv_bar_get_max_value(const lv_obj_t * obj) { return ((const lv_bar_t *)obj)->max_value; }
lv_bar_mode_t lv_bar_get_mode(lv_obj_t * obj) { return (lv_bar_mode_t)((lv_bar_t *)obj)->mode; }
