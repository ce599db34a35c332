/**
 * @file lv_bar.h
 */
#ifndef LV_BAR_H
#define LV_BAR_H

#include "../core/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The filled span runs to cur_value from min_value (NORMAL), from 0 clamped into the range
   (SYMMETRICAL) or from start_value (RANGE). */
typedef enum {
    LV_BAR_MODE_NORMAL = 0,
    LV_BAR_MODE_SYMMETRICAL = 1,
    LV_BAR_MODE_RANGE = 2,
} lv_bar_mode_t;

/* AUTO is resolved from the object's current size at each draw, not stored. */
typedef enum {
    LV_BAR_ORIENTATION_AUTO = 0,
    LV_BAR_ORIENTATION_HORIZONTAL = 1,
    LV_BAR_ORIENTATION_VERTICAL = 2,
} lv_bar_orientation_t;

/* The setters keep min_value <= cur_value <= max_value and min_value <= start_value <= cur_value.
   The constructor starts them at 0..100 with value 0. */
typedef struct {
    lv_obj_t obj;
    int32_t cur_value;
    int32_t min_value;
    int32_t max_value;
    int32_t start_value;
    /* Two-bit fields are wide enough for the mode and orientation values 0 to 2. */
    uint8_t mode : 2;
    uint8_t orientation : 2;
} lv_bar_t;

extern const lv_obj_class_t lv_bar_class;

lv_obj_t * lv_bar_create(lv_obj_t * parent);
/** Value clamped into the range; animation is not kept, the change is immediate. */
void lv_bar_set_value(lv_obj_t * obj, int32_t value, lv_anim_enable_t anim);
/* start_value is clamped between min_value and cur_value, so the value must be set before a start
   value above it. The change is immediate. */
void lv_bar_set_start_value(lv_obj_t * obj, int32_t start_value, lv_anim_enable_t anim);
/** Range; min > max is swapped. */
void lv_bar_set_range(lv_obj_t * obj, int32_t min, int32_t max);
void lv_bar_set_mode(lv_obj_t * obj, lv_bar_mode_t mode);
void lv_bar_set_orientation(lv_obj_t * obj, lv_bar_orientation_t orientation);
int32_t lv_bar_get_value(const lv_obj_t * obj);
int32_t lv_bar_get_start_value(const lv_obj_t * obj);
int32_t lv_bar_get_min_value(const lv_obj_t * obj);
int32_t lv_bar_get_max_value(const lv_obj_t * obj);
lv_bar_mode_t lv_bar_get_mode(lv_obj_t * obj);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_BAR_H */
