/**
 * @file lv_flex.h
 * Flex layout: children in rows or columns, optionally wrapping into tracks.
 */
#ifndef LV_FLEX_H
#define LV_FLEX_H

#include "../core/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Sets the flow and switches the object to the flex layout. */
void lv_obj_set_flex_flow(lv_obj_t * obj, lv_flex_flow_t flow);
void lv_obj_set_flex_align(lv_obj_t * obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place);
void lv_obj_set_flex_grow(lv_obj_t * obj, uint8_t grow);
/** Place obj's children (called by the layout engine). */
void lv_flex_layout_apply(lv_obj_t * obj);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_FLEX_H */
