/**
 * @file lv_bar.c
 * Bar: the MAIN part is the track, the INDICATOR part the filled share of the
 * content area. Horizontal when at least as wide as high (AUTO).
 */
#include "lv_bar.h"
#include "../core/lv_obj_internal.h"
#include "../draw/lv_draw.h"
#include "../draw/lv_draw_sw_private.h"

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

/* Position of `v` along a track `len` pixels long: len * (v - min) / range (truncated). */
static int32_t map_range(int32_t v, int32_t min, int32_t max, int32_t len)
{
    int32_t range = max - min;
    if(range <= 0) range = 1;
    return (int32_t)(((int64_t)(v - min) * len) / range);
}

/*
 * The indicator runs from the start value's position to the current value's:
 * x2 = x1 + len * value / range, so it covers floor(len * value / range) + 1
 * pixels, and nothing is drawn when that is a single pixel (value 0). A
 * gradient spans the whole track, the indicator shows its own part of it. An
 * indicator shorter than the track's two corners is rounded with its own
 * (smaller) radius and clipped to the track's rounded shape, so it never sticks
 * out where the track's corner is empty.
 */
static void draw_indicator(lv_obj_t * obj, lv_layer_t * layer)
{
    lv_bar_t * bar = (lv_bar_t *)obj;
    lv_area_t max_area;
    lv_obj_get_content_coords(obj, &max_area);
    int32_t w = lv_area_get_width(&max_area), h = lv_area_get_height(&max_area);
    if(w <= 0 || h <= 0) return;
    bool hor = bar->orientation == LV_BAR_ORIENTATION_HORIZONTAL ||
               (bar->orientation == LV_BAR_ORIENTATION_AUTO && lv_obj_get_width(obj) >= lv_obj_get_height(obj));
    int32_t len = hor ? w : h;
    int32_t from = bar->min_value;
    if(bar->mode == LV_BAR_MODE_RANGE) from = bar->start_value;
    else if(bar->mode == LV_BAR_MODE_SYMMETRICAL) from = LV_CLAMP(bar->min_value, 0, bar->max_value);
    int32_t a = map_range(LV_MIN(from, bar->cur_value), bar->min_value, bar->max_value, len);
    int32_t b = map_range(LV_MAX(from, bar->cur_value), bar->min_value, bar->max_value, len);
    lv_area_t ind = max_area;
    if(hor) {
        ind.x2 = max_area.x1 + b;
        ind.x1 = max_area.x1 + a;
    }
    else {
        ind.y1 = max_area.y2 - b;
        ind.y2 = max_area.y2 - a;
    }
    int32_t ind_len = hor ? lv_area_get_width(&ind) : lv_area_get_height(&ind);
    if(ind_len <= 1) return;

    lv_draw_rect_dsc_t dsc;
    lv_obj_init_draw_rect_dsc(obj, LV_PART_INDICATOR, &dsc);
    if(dsc.opa < LV_OPA_MIN) return;
    lv_area_t bar_area = obj->coords;
    int32_t bg_radius = lv_obj_get_style_radius(obj, LV_PART_MAIN);
    int32_t short_side = LV_MIN(lv_area_get_width(&bar_area), lv_area_get_height(&bar_area));
    if(bg_radius > short_side >> 1) bg_radius = short_side >> 1;
    lv_draw_rect_shape_t shape = {&max_area, NULL, 0};
    if(bg_radius > 0 && ind_len < 2 * bg_radius) {
        shape.clip_area = &bar_area;
        shape.clip_radius = bg_radius;
    }
    else if(dsc.bg_grad_dir != LV_GRAD_DIR_NONE) {
        /* a gradient indicator is cut out of the track-wide gradient by a mask of
         * its own area, which scales every edge pixel's coverage by 255 / 256 */
        shape.clip_area = &ind;
    }
    lv_draw_rect_shaped(layer, &dsc, &ind, &shape);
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
