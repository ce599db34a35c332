/**
 * @file lv_obj_internal.h
 * Helpers shared by the core's source files; not part of the API.
 */
#ifndef LV_OBJ_INTERNAL_H
#define LV_OBJ_INTERNAL_H

#include "lv_obj.h"
#include "../draw/lv_draw.h"

#ifdef __cplusplus
extern "C" {
#endif

LV_INTERNAL bool lv_obj_style_refresh_enabled(void);
LV_INTERNAL bool lv_obj_tree_contains(const lv_obj_t * root, const lv_obj_t * obj);
/** Fill a rectangle descriptor from the styles of a part. */
void lv_obj_init_draw_rect_dsc(lv_obj_t * obj, lv_part_t part, lv_draw_rect_dsc_t * dsc);
/** Fill a text descriptor from the styles of a part. */
void lv_obj_init_draw_label_dsc(lv_obj_t * obj, lv_part_t part, lv_draw_label_dsc_t * dsc);
void lv_obj_init_draw_image_dsc(lv_obj_t * obj, lv_part_t part, lv_draw_image_dsc_t * dsc);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_OBJ_INTERNAL_H */
