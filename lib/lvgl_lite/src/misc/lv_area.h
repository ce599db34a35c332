/**
 * @file lv_area.h
 * Points, areas (inclusive corners) and the coordinate encoding used for sizes:
 * plain pixels, percentages and LV_SIZE_CONTENT share one int32 space.
 */
#ifndef LV_AREA_H
#define LV_AREA_H

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t x;
    int32_t y;
} lv_point_t;

/* Corners are inclusive: x1..x2 covers x2 - x1 + 1 columns, which lv_area_get_width and
   lv_area_get_size rely on. */
typedef struct {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
} lv_area_t;

/* Bits 29 and 30 of a coordinate carry a type tag and the remaining bits carry the number. */
#define LV_COORD_TYPE_SHIFT (29U)
#define LV_COORD_TYPE_MASK (3 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_TYPE(x) ((x) & LV_COORD_TYPE_MASK)
#define LV_COORD_PLAIN(x) ((x) & ~LV_COORD_TYPE_MASK)
#define LV_COORD_TYPE_PX (0 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_TYPE_SPEC (1 << LV_COORD_TYPE_SHIFT)
/* Small negative pixel values in two's complement already have both tag bits set, so they read as
   pixels, not as a special value. */
#define LV_COORD_TYPE_PX_NEG (3 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_IS_PX(x) (LV_COORD_TYPE(x) == LV_COORD_TYPE_PX || LV_COORD_TYPE(x) == LV_COORD_TYPE_PX_NEG)
#define LV_COORD_IS_SPEC(x) (LV_COORD_TYPE(x) == LV_COORD_TYPE_SPEC)
#define LV_COORD_SET_SPEC(x) ((x) | LV_COORD_TYPE_SPEC)
/* 2^29 - 1 = 536870911 is the largest value that leaves both tag bits clear. */
#define LV_COORD_MAX ((1 << LV_COORD_TYPE_SHIFT) - 1)
#define LV_COORD_MIN (-LV_COORD_MAX)
/* The special tag with the largest plain value lies above LV_PCT_STORED_MAX, so LV_COORD_IS_PCT
   rejects it. */
#define LV_SIZE_CONTENT LV_COORD_SET_SPEC(LV_COORD_MAX)
#define LV_PCT_STORED_MAX (LV_COORD_MAX - 1)
#define LV_PCT_POS_MAX (LV_PCT_STORED_MAX / 2)
/* Positive percentages are stored as they are, clamped to LV_PCT_POS_MAX; negative ones are stored
   above it, e.g. LV_PCT(-10) keeps 268435455 + 10 = 268435465 in the plain bits. */
#define LV_PCT(x) (LV_COORD_SET_SPEC(((x) < 0 ? (LV_PCT_POS_MAX - LV_MAX((x), -LV_PCT_POS_MAX)) : LV_MIN((x), LV_PCT_POS_MAX))))
#define LV_COORD_IS_PCT(x) ((LV_COORD_IS_SPEC(x) && LV_COORD_PLAIN(x) <= LV_PCT_STORED_MAX))
/* Reverses that mapping: plain 268435465 exceeds LV_PCT_POS_MAX (268435455), giving 268435455 -
   268435465 = -10. */
#define LV_COORD_GET_PCT(x) (LV_COORD_PLAIN(x) > LV_PCT_POS_MAX ? LV_PCT_POS_MAX - LV_COORD_PLAIN(x) : LV_COORD_PLAIN(x))
#define LV_RADIUS_CIRCLE 0x7FFF
#define LV_SCALE_NONE 256

static inline int32_t lv_pct(int32_t x) { return LV_PCT(x); }
static inline int32_t lv_pct_to_px(int32_t v, int32_t base)
{
    /* The product is taken in 64 bits so a large percentage times a large base cannot overflow;
       LV_PCT(50) with base 200 gives 100. Pixel values and LV_SIZE_CONTENT come back unchanged. */
    if(LV_COORD_IS_PCT(v)) return (int32_t)(((int64_t)LV_COORD_GET_PCT(v) * base) / 100);
    return v;
}

typedef enum {
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT,
    LV_ALIGN_TOP_MID,
    LV_ALIGN_TOP_RIGHT,
    LV_ALIGN_BOTTOM_LEFT,
    LV_ALIGN_BOTTOM_MID,
    LV_ALIGN_BOTTOM_RIGHT,
    LV_ALIGN_LEFT_MID,
    LV_ALIGN_RIGHT_MID,
    LV_ALIGN_CENTER,
    LV_ALIGN_OUT_TOP_LEFT,
    LV_ALIGN_OUT_TOP_MID,
    LV_ALIGN_OUT_TOP_RIGHT,
    LV_ALIGN_OUT_BOTTOM_LEFT,
    LV_ALIGN_OUT_BOTTOM_MID,
    LV_ALIGN_OUT_BOTTOM_RIGHT,
    LV_ALIGN_OUT_LEFT_TOP,
    LV_ALIGN_OUT_LEFT_MID,
    LV_ALIGN_OUT_LEFT_BOTTOM,
    LV_ALIGN_OUT_RIGHT_TOP,
    LV_ALIGN_OUT_RIGHT_MID,
    LV_ALIGN_OUT_RIGHT_BOTTOM,
} lv_align_t;

/* Bit flags; LV_DIR_HOR, LV_DIR_VER and LV_DIR_ALL are unions of the single directions, so a test
   like (dir & LV_DIR_LEFT) works on any of them. */
typedef enum {
    LV_DIR_NONE = 0x00,
    LV_DIR_LEFT = (1 << 0),
    LV_DIR_RIGHT = (1 << 1),
    LV_DIR_TOP = (1 << 2),
    LV_DIR_BOTTOM = (1 << 3),
    LV_DIR_HOR = LV_DIR_LEFT | LV_DIR_RIGHT,
    LV_DIR_VER = LV_DIR_TOP | LV_DIR_BOTTOM,
    LV_DIR_ALL = LV_DIR_HOR | LV_DIR_VER,
} lv_dir_t;

/* Inclusive corners: x1 = 0, x2 = 9 gives width 10. */
static inline int32_t lv_area_get_width(const lv_area_t * a) { return a->x2 - a->x1 + 1; }
static inline int32_t lv_area_get_height(const lv_area_t * a) { return a->y2 - a->y1 + 1; }
void lv_area_set(lv_area_t * area, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
static inline void lv_area_copy(lv_area_t * dest, const lv_area_t * src) { *dest = *src; }
uint32_t lv_area_get_size(const lv_area_t * a);
/* Shifts both corners by the same amount, so width and height stay the same. */
void lv_area_move(lv_area_t * a, int32_t dx, int32_t dy);
/** Intersection of a1 and a2 into res; false (res undefined) if they do not meet. */
bool lv_area_intersect(lv_area_t * res, const lv_area_t * a1, const lv_area_t * a2);
/** Smallest area holding both. */
void lv_area_join(lv_area_t * res, const lv_area_t * a1, const lv_area_t * a2);
/* Unlike lv_area_intersect, this only tests for overlap and writes nothing. */
bool lv_area_is_on(const lv_area_t * a1, const lv_area_t * a2);
/** true if ain_p lies completely inside aholder_p. */
bool lv_area_is_in(const lv_area_t * ain_p, const lv_area_t * aholder_p, int32_t radius);
bool lv_area_is_point_on(const lv_area_t * a, const lv_point_t * p, int32_t radius);
void lv_area_increase(lv_area_t * area, int32_t w_extra, int32_t h_extra);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_AREA_H */
