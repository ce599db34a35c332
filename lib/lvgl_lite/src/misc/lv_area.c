/**
 * @file lv_area.c
 */
#include "lv_area.h"

/* Stores the corners as given without reordering them, so passing x1 > x2 yields an area that
   lv_area_get_size reports as 0. */
void lv_area_set(lv_area_t * area, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    area->x1 = x1;
    area->y1 = y1;
    area->x2 = x2;
    area->y2 = y2;
}

/* Corners are inclusive: x1 = 0, x2 = 9, y1 = 0, y2 = 4 gives 10 * 5 = 50, while a reversed pair
   on either axis gives 0. */
uint32_t lv_area_get_size(const lv_area_t * a)
{
    if(a->x2 < a->x1 || a->y2 < a->y1) return 0;
    return (uint32_t)(a->x2 - a->x1 + 1) * (uint32_t)(a->y2 - a->y1 + 1);
}

void lv_area_move(lv_area_t * a, int32_t dx, int32_t dy)
{
    a->x1 += dx;
    a->x2 += dx;
    a->y1 += dy;
    a->y2 += dy;
}

/* r is written to res even when the areas miss: x ranges 0..5 and 8..9 give x1 = 8, x2 = 5 and
   return false. */
bool lv_area_intersect(lv_area_t * res, const lv_area_t * a1, const lv_area_t * a2)
{
    lv_area_t r;
    r.x1 = LV_MAX(a1->x1, a2->x1);
    r.y1 = LV_MAX(a1->y1, a2->y1);
    r.x2 = LV_MIN(a1->x2, a2->x2);
    r.y2 = LV_MIN(a1->y2, a2->y2);
    *res = r;
    return r.x1 <= r.x2 && r.y1 <= r.y2;
}

void lv_area_join(lv_area_t * res, const lv_area_t * a1, const lv_area_t * a2)
{
    lv_area_t r;
    r.x1 = LV_MIN(a1->x1, a2->x1);
    r.y1 = LV_MIN(a1->y1, a2->y1);
    r.x2 = LV_MAX(a1->x2, a2->x2);
    r.y2 = LV_MAX(a1->y2, a2->y2);
    *res = r;
}

/* Edges that only touch count as overlapping, e.g. x ranges 0..5 and 5..9 share column 5. */
bool lv_area_is_on(const lv_area_t * a1, const lv_area_t * a2)
{
    return a1->x1 <= a2->x2 && a1->x2 >= a2->x1 && a1->y1 <= a2->y2 && a1->y2 >= a2->y1;
}

bool lv_area_is_in(const lv_area_t * ain_p, const lv_area_t * aholder_p, int32_t radius)
{
    /* radius is ignored, so corners are treated as square. */
    LV_UNUSED(radius);
    return ain_p->x1 >= aholder_p->x1 && ain_p->y1 >= aholder_p->y1 && ain_p->x2 <= aholder_p->x2 &&
           ain_p->y2 <= aholder_p->y2;
}

bool lv_area_is_point_on(const lv_area_t * a, const lv_point_t * p, int32_t radius)
{
    LV_UNUSED(radius);
    /* Points on the border count as on the area. */
    return p->x >= a->x1 && p->x <= a->x2 && p->y >= a->y1 && p->y <= a->y2;
}

void lv_area_increase(lv_area_t * area, int32_t w_extra, int32_t h_extra)
{
    /* Each side moves out by its extra, so the width grows by 2 * w_extra; negative extras shrink
       the area. */
    area->x1 -= w_extra;
    area->x2 += w_extra;
    area->y1 -= h_extra;
    area->y2 += h_extra;
}
