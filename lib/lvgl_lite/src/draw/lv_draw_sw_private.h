/**
 * @file lv_draw_sw_private.h
 * Renderer entry points for the library's own widgets, not part of the public API.
 */
#ifndef LV_DRAW_SW_PRIVATE_H
#define LV_DRAW_SW_PRIVATE_H

#include "lv_draw.h"

#ifdef __cplusplus
extern "C" {
#endif

/** How a bar's indicator is shaped beyond its own rounded rectangle. */
typedef struct {
    const lv_area_t * grad_area; /**< the gradient spans this area (NULL: the rectangle itself) */
    const lv_area_t * clip_area; /**< also keep only what lies inside this rounded rectangle (NULL: none) */
    int32_t clip_radius;
} lv_draw_rect_shape_t;

/** lv_draw_rect() with a gradient area and an extra clipping shape. */
void lv_draw_rect_shaped(lv_layer_t * layer, const lv_draw_rect_dsc_t * dsc, const lv_area_t * coords,
                         const lv_draw_rect_shape_t * shape);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_DRAW_SW_PRIVATE_H */
