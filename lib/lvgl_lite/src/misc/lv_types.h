/**
 * @file lv_types.h
 * Basic types shared by every part of the library.
 */
#ifndef LV_TYPES_H
#define LV_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "../lv_conf_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the result code that library calls return, integer aliases for pointers, precise values,
   opacity, state, parts and style selectors, and opaque names for the main library structs so that
   headers can refer to them without their definitions, plus small helper macros. */
typedef enum {
    LV_RESULT_INVALID = 0, /**< the object was deleted or the action failed */
    LV_RESULT_OK = 1,
} lv_result_t;

typedef uintptr_t lv_uintptr_t;
typedef intptr_t lv_intptr_t;
typedef int32_t lv_value_precise_t;

typedef struct _lv_obj_t lv_obj_t;
typedef struct _lv_obj_class_t lv_obj_class_t;
typedef struct _lv_display_t lv_display_t;
typedef struct _lv_font_t lv_font_t;
typedef struct _lv_draw_buf_t lv_draw_buf_t;
typedef struct _lv_timer_t lv_timer_t;
typedef struct _lv_theme_t lv_theme_t;
typedef struct _lv_event_t lv_event_t;
typedef struct _lv_style_t lv_style_t;
typedef struct _lv_fs_drv_t lv_fs_drv_t;
typedef struct _lv_layer_t lv_layer_t;
typedef struct _lv_cache_entry_t lv_cache_entry_t;
typedef uint8_t lv_opa_t;
typedef uint16_t lv_state_t;
typedef uint32_t lv_part_t;
typedef uint32_t lv_style_selector_t;
typedef uint8_t lv_style_prop_t;

#define LV_UNUSED(x) ((void)(x))
#define LV_MIN(a, b) ((a) < (b) ? (a) : (b))
#define LV_MAX(a, b) ((a) > (b) ? (a) : (b))
/* The upper bound is applied last, so when lo exceeds hi the result is hi; LV_CLAMP(10, 5, 8)
   gives 8. */
#define LV_CLAMP(lo, v, hi) (LV_MIN(LV_MAX((lo), (v)), (hi)))
#define LV_ABS(x) ((x) > 0 ? (x) : (-(x)))
#define LV_ATTRIBUTE_FAST_MEM
#define LV_ATTRIBUTE_LARGE_CONST

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_TYPES_H */
