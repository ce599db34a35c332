/**
 * @file lv_obj_pos.c
 * Sizes, positions, layout passes, scrolling and invalidation.
 *
 * Coordinates are absolute. A layout pass walks a screen children-first and
 * recomputes every object marked dirty: size from its styles (content sizes
 * from the children's current extents), then position, then its layout. Any
 * change marks the neighbours that depend on it, and passes repeat until
 * nothing is dirty (bounded, so a cycle can only cost time, never hang).
 */
#include "lv_obj.h"
#include "lv_obj_internal.h"
#include "../display/lv_display_private.h"
#include "../layouts/lv_flex.h"
#include "../misc/lv_log.h"

#define LAYOUT_MAX_PASSES 32

/* ------------------------------------------------------------- setters */

void lv_obj_set_pos(lv_obj_t * obj, int32_t x, int32_t y)
{
    lv_obj_set_x(obj, x);
    lv_obj_set_y(obj, y);
}
void lv_obj_set_x(lv_obj_t * obj, int32_t x) { lv_obj_set_style_x(obj, x, 0); }
void lv_obj_set_y(lv_obj_t * obj, int32_t y) { lv_obj_set_style_y(obj, y, 0); }

void lv_obj_set_size(lv_obj_t * obj, int32_t w, int32_t h)
{
    lv_obj_set_width(obj, w);
    lv_obj_set_height(obj, h);
}

void lv_obj_set_width(lv_obj_t * obj, int32_t w)
{
    if(obj == NULL) return;
    /* Clearing w_layout hands the width back to the style: while it is set, lv_obj_refr_size keeps
       the current width as it is, so a layout-assigned width would otherwise override the new
       value. */
    obj->w_layout = 0;
    lv_obj_set_style_width(obj, w, 0);
}

void lv_obj_set_height(lv_obj_t * obj, int32_t h)
{
    if(obj == NULL) return;
    /* Clearing h_layout makes lv_obj_refr_size read the height from the style again instead of
       keeping the current height. */
    obj->h_layout = 0;
    lv_obj_set_style_height(obj, h, 0);
}

void lv_obj_set_content_width(lv_obj_t * obj, int32_t w)
{
    /* Converts an inner width to an outer one using the paddings at call time, e.g. content 100
       with pads 10 and 10 stores width 120. Changing the padding later does not update the stored
       width. */
    lv_obj_set_width(obj, w + lv_obj_get_style_pad_left(obj, 0) + lv_obj_get_style_pad_right(obj, 0));
}

void lv_obj_set_content_height(lv_obj_t * obj, int32_t h)
{
    /* Adds the current top and bottom paddings, so the stored height covers the content area plus
       padding. */
    lv_obj_set_height(obj, h + lv_obj_get_style_pad_top(obj, 0) + lv_obj_get_style_pad_bottom(obj, 0));
}

/* The style keeps the layout id as a 16-bit value. */
void lv_obj_set_layout(lv_obj_t * obj, uint32_t layout) { lv_obj_set_style_layout(obj, (uint16_t)layout, 0); }
void lv_obj_set_align(lv_obj_t * obj, lv_align_t align) { lv_obj_set_style_align(obj, align, 0); }

void lv_obj_align(lv_obj_t * obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs)
{
    /* Alignment and offsets are only stored as styles; lv_obj_refr_pos combines them against the
       parent's content area on the next layout pass. */
    lv_obj_set_style_align(obj, align, 0);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}

void lv_obj_center(lv_obj_t * obj) { lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0); }

void lv_obj_align_to(lv_obj_t * obj, const lv_obj_t * base, lv_align_t align, int32_t x_ofs, int32_t y_ofs)
{
    /* The result is expressed in the parent's content coordinates, so an object without a parent
       cannot be placed this way. */
    if(obj == NULL || obj->parent == NULL) return;
    /* Both objects are laid out first so the widths and coords read below are current; a NULL base
       means the parent. */
    lv_obj_update_layout(obj);
    if(base == NULL) base = obj->parent;
    lv_obj_update_layout(base);
    int32_t w = lv_obj_get_width(obj), h = lv_obj_get_height(obj);
    int32_t bw = lv_obj_get_width(base), bh = lv_obj_get_height(base);
    int32_t x = 0, y = 0;
    /* Computes obj's top-left relative to base's top-left. For example, CENTER with bw 200 and w
       50 gives x = 100 - 25 = 75. The OUT_ cases place obj just outside base, e.g. OUT_BOTTOM_LEFT
       puts its top at y = bh. */
    switch(align) {
        case LV_ALIGN_DEFAULT:
        case LV_ALIGN_TOP_LEFT: break;
        case LV_ALIGN_TOP_MID: x = bw / 2 - w / 2; break;
        case LV_ALIGN_TOP_RIGHT: x = bw - w; break;
        case LV_ALIGN_BOTTOM_LEFT: y = bh - h; break;
        case LV_ALIGN_BOTTOM_MID: x = bw / 2 - w / 2; y = bh - h; break;
        case LV_ALIGN_BOTTOM_RIGHT: x = bw - w; y = bh - h; break;
        case LV_ALIGN_LEFT_MID: y = bh / 2 - h / 2; break;
        case LV_ALIGN_RIGHT_MID: x = bw - w; y = bh / 2 - h / 2; break;
        case LV_ALIGN_CENTER: x = bw / 2 - w / 2; y = bh / 2 - h / 2; break;
        case LV_ALIGN_OUT_TOP_LEFT: y = -h; break;
        case LV_ALIGN_OUT_TOP_MID: x = bw / 2 - w / 2; y = -h; break;
        case LV_ALIGN_OUT_TOP_RIGHT: x = bw - w; y = -h; break;
        case LV_ALIGN_OUT_BOTTOM_LEFT: y = bh; break;
        case LV_ALIGN_OUT_BOTTOM_MID: x = bw / 2 - w / 2; y = bh; break;
        case LV_ALIGN_OUT_BOTTOM_RIGHT: x = bw - w; y = bh; break;
        case LV_ALIGN_OUT_LEFT_TOP: x = -w; break;
        case LV_ALIGN_OUT_LEFT_MID: x = -w; y = bh / 2 - h / 2; break;
        case LV_ALIGN_OUT_LEFT_BOTTOM: x = -w; y = bh - h; break;
        case LV_ALIGN_OUT_RIGHT_TOP: x = bw; break;
        case LV_ALIGN_OUT_RIGHT_MID: x = bw; y = bh / 2 - h / 2; break;
        case LV_ALIGN_OUT_RIGHT_BOTTOM: x = bw; y = bh - h; break;
    }
    const lv_obj_t * parent = obj->parent;
    /* Converts base-relative values to the parent's content coordinates, matching lv_obj_move_to's
       formula. Example: base x1 = 40, parent x1 = 10, pad_left 5, scroll 0, align x 75 gives 75 +
       40 - 10 - 5 = 100. */
    x += x_ofs + base->coords.x1 - parent->coords.x1 - lv_obj_get_style_pad_left(parent, 0) + lv_obj_get_scroll_x(parent);
    y += y_ofs + base->coords.y1 - parent->coords.y1 - lv_obj_get_style_pad_top(parent, 0) + lv_obj_get_scroll_y(parent);
    /* Alignment is reset to TOP_LEFT so refr_pos adds no second offset. The stored result is a
       fixed position that does not follow base if base moves later. */
    lv_obj_set_style_align(obj, LV_ALIGN_TOP_LEFT, 0);
    lv_obj_set_pos(obj, x, y);
}

/* ------------------------------------------------------------- getters */

void lv_obj_get_coords(const lv_obj_t * obj, lv_area_t * coords) { *coords = obj->coords; }

int32_t lv_obj_get_x(const lv_obj_t * obj)
{
    /* Screens have no parent, so their absolute x1 is returned directly. Other objects get a value
       relative to the parent's content origin with scroll added back. This mirrors the
       non-floating branch of lv_obj_move_to. Example: parent x1 10, pad_left 5, scroll 0, child x1
       25 gives 10. */
    if(obj->parent == NULL) return obj->coords.x1;
    return obj->coords.x1 - obj->parent->coords.x1 + lv_obj_get_scroll_x(obj->parent) -
           lv_obj_get_style_pad_left(obj->parent, 0);
}

int32_t lv_obj_get_y(const lv_obj_t * obj)
{
    /* This is the vertical twin of lv_obj_get_x: relative to the parent's top padding, with the
       parent's vertical scroll added back. */
    if(obj->parent == NULL) return obj->coords.y1;
    return obj->coords.y1 - obj->parent->coords.y1 + lv_obj_get_scroll_y(obj->parent) -
           lv_obj_get_style_pad_top(obj->parent, 0);
}

/* Coordinates are inclusive, so x plus width is one past the right edge. */
int32_t lv_obj_get_x2(const lv_obj_t * obj) { return lv_obj_get_x(obj) + lv_obj_get_width(obj); }
int32_t lv_obj_get_y2(const lv_obj_t * obj) { return lv_obj_get_y(obj) + lv_obj_get_height(obj); }
int32_t lv_obj_get_width(const lv_obj_t * obj) { return lv_area_get_width(&obj->coords); }
int32_t lv_obj_get_height(const lv_obj_t * obj) { return lv_area_get_height(&obj->coords); }

/* The result is not clamped, so paddings larger than the width yield a negative content width. */
int32_t lv_obj_get_content_width(const lv_obj_t * obj)
{
    return lv_obj_get_width(obj) - lv_obj_get_style_pad_left(obj, 0) - lv_obj_get_style_pad_right(obj, 0);
}

int32_t lv_obj_get_content_height(const lv_obj_t * obj)
{
    return lv_obj_get_height(obj) - lv_obj_get_style_pad_top(obj, 0) - lv_obj_get_style_pad_bottom(obj, 0);
}

/* Shrinks the inclusive border area by each padding. Large paddings can leave x2 < x1. */
void lv_obj_get_content_coords(const lv_obj_t * obj, lv_area_t * area)
{
    *area = obj->coords;
    area->x1 += lv_obj_get_style_pad_left(obj, 0);
    area->x2 -= lv_obj_get_style_pad_right(obj, 0);
    area->y1 += lv_obj_get_style_pad_top(obj, 0);
    area->y2 -= lv_obj_get_style_pad_bottom(obj, 0);
}

int32_t lv_obj_get_self_width(const lv_obj_t * obj)
{
    /* The point starts at 0,0 and the object's event handler may write its own content size into
       it. If no handler sets it, the result is 0. */
    lv_point_t p = {0, 0};
    lv_obj_send_event((lv_obj_t *)obj, LV_EVENT_GET_SELF_SIZE, &p);
    return p.x;
}

int32_t lv_obj_get_self_height(const lv_obj_t * obj)
{
    lv_point_t p = {0, 0};
    lv_obj_send_event((lv_obj_t *)obj, LV_EVENT_GET_SELF_SIZE, &p);
    return p.y;
}

bool lv_obj_refresh_self_size(lv_obj_t * obj)
{
    if(obj == NULL) return false;
    int32_t w = lv_obj_get_style_width(obj, 0);
    int32_t h = lv_obj_get_style_height(obj, 0);
    /* Only content-sized axes depend on self size, so objects with fixed or percentage sizes are
       not re-marked. It returns true only when it marked the layout dirty. */
    if(w != LV_SIZE_CONTENT && h != LV_SIZE_CONTENT) return false;
    lv_obj_mark_layout_as_dirty(obj);
    return true;
}

bool lv_obj_is_layout_positioned(const lv_obj_t * obj)
{
    if(obj == NULL || obj->parent == NULL) return false;
    /* A parent layout owns the position only for children it can see and is allowed to move. For
       those children, lv_obj_refr_pos returns without touching them. */
    if(lv_obj_has_flag_any(obj, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) return false;
    return lv_obj_get_style_layout(obj->parent, 0) != LV_LAYOUT_NONE;
}

/* ---------------------------------------------------------- layout pass */

static bool layout_running;

void lv_obj_mark_layout_as_dirty(lv_obj_t * obj)
{
    if(obj == NULL) return;
    /* The object flag selects what layout_update_core recomputes, and the screen flag is what
       lv_obj_update_layout loops on; both must be set for the change to be processed. */
    obj->layout_inv = 1;
    lv_obj_t * scr = lv_obj_get_screen(obj);
    scr->scr_layout_inv = 1;
}

static int32_t content_width(lv_obj_t * obj)
{
    int32_t pad_left = lv_obj_get_style_pad_left(obj, 0);
    int32_t pad_right = lv_obj_get_style_pad_right(obj, 0);
    int32_t self_w = lv_obj_get_self_width(obj) + pad_left + pad_right;
    /* LV_COORD_MIN marks "no child counted"; in that case pad_right is not added and the self
       width wins. */
    int32_t res = LV_COORD_MIN;
    /* Scrolling moves children by dx while scroll_x changes by -dx, so adding sx back cancels the
       scroll and the measured width does not change when content is scrolled. */
    int32_t sx = lv_obj_get_scroll_x(obj);
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t * c = obj->children[i];
        if(lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        int32_t mr = lv_obj_get_style_margin_right(c, 0);
        if(lv_obj_is_layout_positioned(c)) {
            res = LV_MAX(res, c->coords.x2 + sx - obj->coords.x1 + 1 + mr);
            continue;
        }
        lv_align_t a = lv_obj_get_style_align(c, 0);
        /* Left-anchored children have positions that do not depend on obj's width, so their right
           edge counts. For centre- or right-anchored children, the position derives from this
           width, so only their size plus pad_left counts, and only when the x offset is 0. */
        if(a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT || a == LV_ALIGN_BOTTOM_LEFT || a == LV_ALIGN_LEFT_MID) {
            res = LV_MAX(res, c->coords.x2 + sx - obj->coords.x1 + 1 + mr);
        }
        else if(lv_obj_get_style_x(c, 0) == 0) {
            res = LV_MAX(res, lv_area_get_width(&c->coords) + mr + pad_left);
        }
    }
    if(res != LV_COORD_MIN) res += pad_right;
    return LV_MAX(res, self_w);
}

static int32_t content_height(lv_obj_t * obj)
{
    int32_t pad_top = lv_obj_get_style_pad_top(obj, 0);
    int32_t pad_bottom = lv_obj_get_style_pad_bottom(obj, 0);
    int32_t self_h = lv_obj_get_self_height(obj) + pad_top + pad_bottom;
    int32_t res = LV_COORD_MIN;
    int32_t sy = lv_obj_get_scroll_y(obj);
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t * c = obj->children[i];
        if(lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        int32_t mb = lv_obj_get_style_margin_bottom(c, 0);
        if(lv_obj_is_layout_positioned(c)) {
            res = LV_MAX(res, c->coords.y2 + sy - obj->coords.y1 + 1 + mb);
            continue;
        }
        lv_align_t a = lv_obj_get_style_align(c, 0);
        if(a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT || a == LV_ALIGN_TOP_MID || a == LV_ALIGN_TOP_RIGHT) {
            res = LV_MAX(res, c->coords.y2 + sy - obj->coords.y1 + 1 + mb);
        }
        else if(lv_obj_get_style_y(c, 0) == 0) {
            res = LV_MAX(res, lv_area_get_height(&c->coords) + mb + pad_top);
        }
    }
    if(res != LV_COORD_MIN) res += pad_bottom;
    return LV_MAX(res, self_h);
}

static int32_t clamp_size(int32_t v, int32_t min, int32_t max, int32_t ref)
{
    if(LV_COORD_IS_PCT(min)) min = lv_pct_to_px(min, ref);
    if(LV_COORD_IS_PCT(max)) max = lv_pct_to_px(max, ref);
    return LV_CLAMP(min, v, max);
}

bool lv_obj_refr_size(lv_obj_t * obj)
{
    lv_obj_t * parent = obj->parent;
    if(parent == NULL) return false;
    int32_t w, h;
    if(obj->w_layout) {
        w = lv_obj_get_width(obj);
    }
    else {
        w = lv_obj_get_style_width(obj, 0);
        int32_t pw = lv_obj_get_content_width(parent);
        if(w == LV_SIZE_CONTENT) {
            w = content_width(obj);
        }
        else if(LV_COORD_IS_PCT(w)) {
            /* A percentage of a content-sized parent would loop, since the parent's width comes
               from its children. The child therefore collapses to its own horizontal paddings. */
            if(lv_obj_get_style_width(parent, 0) == LV_SIZE_CONTENT && !parent->w_layout) {
                w = lv_obj_get_style_pad_left(obj, 0) + lv_obj_get_style_pad_right(obj, 0);
            }
            else {
                /* Percentages refer to the parent's content width, minus obj's own margins.
                   Example: 50% of 200 with margins 5 and 5 gives 90. */
                w = lv_pct_to_px(w, pw) - lv_obj_get_style_margin_left(obj, 0) - lv_obj_get_style_margin_right(obj, 0);
            }
        }
        else if(LV_COORD_IS_SPEC(w)) {
            /* Any other special coordinate value that is not content or a percentage yields 0
               before clamping. */
            w = 0;
        }
        w = clamp_size(w, lv_obj_get_style_min_width(obj, 0), lv_obj_get_style_max_width(obj, 0), pw);
    }
    if(obj->h_layout) {
        h = lv_obj_get_height(obj);
    }
    else {
        h = lv_obj_get_style_height(obj, 0);
        int32_t ph = lv_obj_get_content_height(parent);
        if(h == LV_SIZE_CONTENT) {
            h = content_height(obj);
        }
        else if(LV_COORD_IS_PCT(h)) {
            if(lv_obj_get_style_height(parent, 0) == LV_SIZE_CONTENT && !parent->h_layout) {
                h = lv_obj_get_style_pad_top(obj, 0) + lv_obj_get_style_pad_bottom(obj, 0);
            }
            else {
                h = lv_pct_to_px(h, ph) - lv_obj_get_style_margin_top(obj, 0) - lv_obj_get_style_margin_bottom(obj, 0);
            }
        }
        else if(LV_COORD_IS_SPEC(h)) {
            h = 0;
        }
        h = clamp_size(h, lv_obj_get_style_min_height(obj, 0), lv_obj_get_style_max_height(obj, 0), ph);
    }
    if(w < 0) w = 0;
    if(h < 0) h = 0;
    /* An unchanged size returns early, so no redraw and no events are sent. */
    if(lv_obj_get_width(obj) == w && lv_obj_get_height(obj) == h) return false;
    /* The old area is invalidated before the coords change and the new one afterwards, so both get
       redrawn. */
    lv_obj_invalidate(obj);
    lv_area_t ori = obj->coords;
    /* Resizing keeps the top-left corner fixed; x2 is inclusive, so width w ends at x1 + w - 1. */
    obj->coords.x2 = obj->coords.x1 + w - 1;
    obj->coords.y2 = obj->coords.y1 + h - 1;
    /* SIZE_CHANGED carries the previous area. If its handler reports anything but LV_RESULT_OK,
       the parent is not notified and obj is not invalidated again, but the size still counts as
       changed. */
    if(lv_obj_send_event(obj, LV_EVENT_SIZE_CHANGED, &ori) != LV_RESULT_OK) return true;
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_invalidate(obj);
    return true;
}

void lv_obj_move_children_by(lv_obj_t * obj, int32_t x_diff, int32_t y_diff, bool ignore_floating)
{
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t * c = obj->children[i];
        /* ignore_floating applies only to direct children and is passed as false further down. A
           skipped floating child keeps its whole subtree in place, while deeper floating objects
           move with their ancestors. */
        if(ignore_floating && lv_obj_has_flag(c, LV_OBJ_FLAG_FLOATING)) continue;
        lv_area_move(&c->coords, x_diff, y_diff);
        /* Coords are absolute, so every descendant must be shifted by the same delta. */
        lv_obj_move_children_by(c, x_diff, y_diff, false);
    }
}

void lv_obj_move_to(lv_obj_t * obj, int32_t x, int32_t y)
{
    lv_obj_t * parent = obj->parent;
    if(parent) {
        /* Floating children are placed relative to the parent's border box. Others use the content
           box shifted by scroll. Example: parent x1 10, pad_left 5, scroll_x 20, so x 0 lands at
           absolute -5. */
        if(lv_obj_has_flag(obj, LV_OBJ_FLAG_FLOATING)) {
            x += parent->coords.x1;
            y += parent->coords.y1;
        }
        else {
            x += parent->coords.x1 + lv_obj_get_style_pad_left(parent, 0) - lv_obj_get_scroll_x(parent);
            y += parent->coords.y1 + lv_obj_get_style_pad_top(parent, 0) - lv_obj_get_scroll_y(parent);
        }
    }
    int32_t dx = x - obj->coords.x1;
    int32_t dy = y - obj->coords.y1;
    /* A zero move skips invalidation and the CHILD_CHANGED event. */
    if(dx == 0 && dy == 0) return;
    lv_obj_invalidate(obj);
    lv_area_move(&obj->coords, dx, dy);
    lv_obj_move_children_by(obj, dx, dy, false);
    if(parent) lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_invalidate(obj);
}

void lv_obj_refr_pos(lv_obj_t * obj)
{
    /* Objects placed by a parent layout are left alone; the layout has already set their coords. */
    if(obj->parent == NULL || lv_obj_is_layout_positioned(obj)) return;
    lv_obj_t * parent = obj->parent;
    int32_t pw = lv_obj_get_content_width(parent);
    int32_t ph = lv_obj_get_content_height(parent);
    /* x and y percentages refer to the parent content size, while translate percentages refer to
       obj's own size computed earlier in the same pass by lv_obj_refr_size. */
    int32_t x = lv_pct_to_px(lv_obj_get_style_x(obj, 0), pw);
    int32_t y = lv_pct_to_px(lv_obj_get_style_y(obj, 0), ph);
    int32_t w = lv_obj_get_width(obj);
    int32_t h = lv_obj_get_height(obj);
    x += lv_pct_to_px(lv_obj_get_style_translate_x(obj, 0), w);
    y += lv_pct_to_px(lv_obj_get_style_translate_y(obj, 0), h);
    lv_align_t align = lv_obj_get_style_align(obj, 0);
    /* The default alignment follows the parent's base direction, so RTL parents anchor children at
       the top right. */
    if(align == LV_ALIGN_DEFAULT) {
        align = lv_obj_get_style_base_dir(parent, 0) == LV_BASE_DIR_RTL ? LV_ALIGN_TOP_RIGHT : LV_ALIGN_TOP_LEFT;
    }
    /* Adds the anchor offset inside the parent content area. Example: CENTER with pw 200, w 50 and
       style x 10 gives 10 + 75 = 85. TOP_LEFT and unlisted values add nothing. */
    switch(align) {
        case LV_ALIGN_TOP_MID: x += pw / 2 - w / 2; break;
        case LV_ALIGN_TOP_RIGHT: x += pw - w; break;
        case LV_ALIGN_LEFT_MID: y += ph / 2 - h / 2; break;
        case LV_ALIGN_BOTTOM_LEFT: y += ph - h; break;
        case LV_ALIGN_BOTTOM_MID:
            x += pw / 2 - w / 2;
            y += ph - h;
            break;
        case LV_ALIGN_BOTTOM_RIGHT:
            x += pw - w;
            y += ph - h;
            break;
        case LV_ALIGN_RIGHT_MID:
            x += pw - w;
            y += ph / 2 - h / 2;
            break;
        case LV_ALIGN_CENTER:
            x += pw / 2 - w / 2;
            y += ph / 2 - h / 2;
            break;
        default: break;
    }
    lv_obj_move_to(obj, x, y);
}

static void layout_update_core(lv_obj_t * obj)
{
    /* Children are processed before their parent because content sizes read the children's current
       extents. */
    for(uint32_t i = 0; i < obj->child_cnt; i++) layout_update_core(obj->children[i]);
    if(obj->layout_inv) {
        /* The flag is cleared before recomputing, so anything that marks obj dirty during this
           step schedules another pass. */
        obj->layout_inv = 0;
        lv_obj_refr_size(obj);
        lv_obj_refr_pos(obj);
        /* Flex is applied only to objects that have children, after obj's own size and position
           are final for this pass. */
        if(obj->child_cnt > 0 && lv_obj_get_style_layout(obj, 0) == LV_LAYOUT_FLEX) {
            lv_flex_layout_apply(obj);
            lv_obj_send_event(obj, LV_EVENT_LAYOUT_CHANGED, NULL);
        }
    }
}

void lv_obj_update_layout(const lv_obj_t * obj)
{
    /* While a pass is running, nested calls (for example from event handlers) return immediately
       without updating. */
    if(obj == NULL || layout_running) return;
    lv_obj_t * scr = lv_obj_get_screen(obj);
    layout_running = true;
    uint32_t passes = 0;
    /* Each pass clears the screen flag and then walks the whole screen. Anything re-marked during
       the walk sets the flag again and causes another pass, up to LAYOUT_MAX_PASSES, after which a
       warning is logged and the flag is dropped. */
    while(scr->scr_layout_inv) {
        if(++passes > LAYOUT_MAX_PASSES) {
            LV_LOG_WARN("layout did not settle after %d passes", LAYOUT_MAX_PASSES);
            scr->scr_layout_inv = 0;
            break;
        }
        scr->scr_layout_inv = 0;
        layout_update_core(scr);
    }
    layout_running = false;
}

/* ------------------------------------------------------------ scrolling */

void lv_obj_set_scrollbar_mode(lv_obj_t * obj, lv_scrollbar_mode_t mode)
{
    /* A redraw is triggered only when the mode actually changes. */
    if(obj == NULL || obj->scrollbar_mode == mode) return;
    obj->scrollbar_mode = mode;
    lv_obj_invalidate(obj);
}

lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t * obj) { return (lv_scrollbar_mode_t)obj->scrollbar_mode; }
/* Storing the scroll direction triggers no redraw. */
void lv_obj_set_scroll_dir(lv_obj_t * obj, lv_dir_t dir) { obj->scroll_dir = dir; }
lv_dir_t lv_obj_get_scroll_dir(const lv_obj_t * obj) { return (lv_dir_t)obj->scroll_dir; }
/* scroll.x holds the children's offset, which is negative after scrolling content left; the getter
   negates it, so scrolling content left by 20 reads as 20. */
int32_t lv_obj_get_scroll_x(const lv_obj_t * obj) { return -obj->scroll.x; }
int32_t lv_obj_get_scroll_y(const lv_obj_t * obj) { return -obj->scroll.y; }
int32_t lv_obj_get_scroll_top(lv_obj_t * obj) { return lv_obj_get_scroll_y(obj); }
int32_t lv_obj_get_scroll_left(lv_obj_t * obj) { return lv_obj_get_scroll_x(obj); }

/* Returns how far content extends below the content area's bottom edge (y2 - pad_bottom), using
   the lowest visible non-floating child plus its margin. Example: y2 199, pad_bottom 10, child y2
   250 gives 250 - 189 = 61. The self-content overflow, less the current scroll, can win instead.
   The result can be negative when everything fits. */
int32_t lv_obj_get_scroll_bottom(lv_obj_t * obj)
{
    int32_t res = LV_COORD_MIN;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t * c = obj->children[i];
        if(lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        res = LV_MAX(res, c->coords.y2 + lv_obj_get_style_margin_bottom(c, 0));
    }
    int32_t pad_top = lv_obj_get_style_pad_top(obj, 0);
    int32_t pad_bottom = lv_obj_get_style_pad_bottom(obj, 0);
    if(res != LV_COORD_MIN) res -= obj->coords.y2 - pad_bottom;
    int32_t self_h = lv_obj_get_self_height(obj) - (lv_obj_get_height(obj) - pad_top - pad_bottom);
    self_h -= lv_obj_get_scroll_y(obj);
    return LV_MAX(res, self_h);
}

int32_t lv_obj_get_scroll_right(lv_obj_t * obj)
{
    /* Horizontal twin of lv_obj_get_scroll_bottom, measured from x2 - pad_right. */
    int32_t res = LV_COORD_MIN;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t * c = obj->children[i];
        if(lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        res = LV_MAX(res, c->coords.x2 + lv_obj_get_style_margin_right(c, 0));
    }
    int32_t pad_left = lv_obj_get_style_pad_left(obj, 0);
    int32_t pad_right = lv_obj_get_style_pad_right(obj, 0);
    if(res != LV_COORD_MIN) res -= obj->coords.x2 - pad_right;
    int32_t self_w = lv_obj_get_self_width(obj) - (lv_obj_get_width(obj) - pad_left - pad_right);
    self_w -= lv_obj_get_scroll_x(obj);
    return LV_MAX(res, self_w);
}

void lv_obj_scroll_by(lv_obj_t * obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en)
{
    /* Animation is not used; the offset is applied at once and is not bounded. */
    LV_UNUSED(anim_en);
    if(obj == NULL || (dx == 0 && dy == 0)) return;
    lv_obj_invalidate(obj);
    obj->scroll.x += dx;
    obj->scroll.y += dy;
    /* Floating children stay fixed while the rest of the content shifts. A positive dx moves
       children right and lowers scroll_x. */
    lv_obj_move_children_by(obj, dx, dy, true);
    lv_obj_send_event(obj, LV_EVENT_SCROLL, NULL);
    lv_obj_invalidate(obj);
}

void lv_obj_scroll_by_bounded(lv_obj_t * obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en)
{
    if(obj == NULL || (dx == 0 && dy == 0)) return;
    /* Layout is updated first so the scroll extents used for bounding are current. */
    lv_obj_update_layout(obj);
    int32_t x_current = -lv_obj_get_scroll_x(obj);
    int32_t x_bounded = x_current + dx;
    /* In LTR the children's offset is kept within -(left + right) and 0. Example: left 0, right
       100, dx -150 gives bounded -100, so dx becomes -100. In RTL the range is 0 to that total
       instead. */
    if(lv_obj_get_style_base_dir(obj, 0) != LV_BASE_DIR_RTL) {
        if(x_bounded > 0) x_bounded = 0;
        if(x_bounded < 0) {
            int32_t max = lv_obj_get_scroll_left(obj) + lv_obj_get_scroll_right(obj);
            if(max < 0) max = 0;
            if(x_bounded < -max) x_bounded = -max;
        }
    }
    else {
        if(x_bounded < 0) x_bounded = 0;
        if(x_bounded > 0) {
            int32_t max = lv_obj_get_scroll_left(obj) + lv_obj_get_scroll_right(obj);
            if(max < 0) max = 0;
            if(x_bounded > max) x_bounded = max;
        }
    }
    int32_t y_current = -lv_obj_get_scroll_y(obj);
    int32_t y_bounded = y_current + dy;
    /* Vertically the offset always stays between -(top + bottom) and 0, whatever the base
       direction. */
    if(y_bounded > 0) y_bounded = 0;
    if(y_bounded < 0) {
        int32_t max = lv_obj_get_scroll_top(obj) + lv_obj_get_scroll_bottom(obj);
        if(max < 0) max = 0;
        if(y_bounded < -max) y_bounded = -max;
    }
    dx = x_bounded - x_current;
    dy = y_bounded - y_current;
    /* Clamped deltas are passed on only when they are nonzero, so scrolling at an edge sends no
       SCROLL event. */
    if(dx || dy) lv_obj_scroll_by(obj, dx, dy, anim_en);
}

void lv_obj_scroll_to(lv_obj_t * obj, int32_t x, int32_t y, lv_anim_enable_t anim_en)
{
    lv_obj_scroll_to_x(obj, x, anim_en);
    lv_obj_scroll_to_y(obj, y, anim_en);
}

void lv_obj_scroll_to_x(lv_obj_t * obj, int32_t x, lv_anim_enable_t anim_en)
{
    /* x is the target scroll_x, so the delta is current minus target. Example: current 30, target
       50 gives dx -20, which moves children left and brings scroll_x to 50. */
    lv_obj_scroll_by_bounded(obj, lv_obj_get_scroll_x(obj) - x, 0, anim_en);
}

void lv_obj_scroll_to_y(lv_obj_t * obj, int32_t y, lv_anim_enable_t anim_en)
{
    lv_obj_scroll_by_bounded(obj, 0, lv_obj_get_scroll_y(obj) - y, anim_en);
}

void lv_obj_get_scrollbar_area(lv_obj_t * obj, lv_area_t * hor, lv_area_t * ver)
{
    /* Both areas start empty (x2 < x1), which is what callers get whenever no bar is drawn. */
    lv_area_set(hor, 0, 0, -1, -1);
    lv_area_set(ver, 0, 0, -1, -1);
    lv_scrollbar_mode_t mode = (lv_scrollbar_mode_t)obj->scrollbar_mode;
    if(mode == LV_SCROLLBAR_MODE_OFF || mode == LV_SCROLLBAR_MODE_ACTIVE) return;
    if(!lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLLABLE)) return;
    int32_t st = lv_obj_get_scroll_top(obj), sb = lv_obj_get_scroll_bottom(obj);
    int32_t sl = lv_obj_get_scroll_left(obj), sr = lv_obj_get_scroll_right(obj);
    /* Bar thickness comes from the width style of LV_PART_SCROLLBAR; non-positive or special
       values disable the bars. */
    int32_t tickness = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    if(tickness <= 0 || LV_COORD_IS_SPEC(tickness)) return;
    int32_t h = lv_obj_get_height(obj), w = lv_obj_get_width(obj);
    /* In ON mode a bar appears whenever its direction is allowed; in other modes it appears only
       when content overflows that way. */
    bool ver_on = (obj->scroll_dir & LV_DIR_VER) && (mode == LV_SCROLLBAR_MODE_ON || st > 0 || sb > 0);
    bool hor_on = (obj->scroll_dir & LV_DIR_HOR) && (mode == LV_SCROLLBAR_MODE_ON || sl > 0 || sr > 0);
    if(ver_on && h > 0) {
        int32_t content_h = h + LV_MAX(st, 0) + LV_MAX(sb, 0);
        /* Bar length is view²/content, computed in 64 bits so h*h cannot overflow, with a floor of
           the thickness. Example: h 200, top 100, bottom 100 gives content 400, length 100 and
           travel 100, so pos = 100*100/200 = 50. */
        int32_t len = (int32_t)(((int64_t)h * h) / content_h);
        if(len < tickness) len = tickness;
        int32_t travel = h - len;
        int32_t scrollable = LV_MAX(st, 0) + LV_MAX(sb, 0);
        int32_t pos = scrollable > 0 ? (int32_t)(((int64_t)travel * LV_MAX(st, 0)) / scrollable) : 0;
        /* The vertical bar hugs the right border and the horizontal one hugs the bottom border. */
        lv_area_set(ver, obj->coords.x2 - tickness + 1, obj->coords.y1 + pos, obj->coords.x2,
                    obj->coords.y1 + pos + len - 1);
    }
    if(hor_on && w > 0) {
        int32_t content_w = w + LV_MAX(sl, 0) + LV_MAX(sr, 0);
        int32_t len = (int32_t)(((int64_t)w * w) / content_w);
        if(len < tickness) len = tickness;
        int32_t travel = w - len;
        int32_t scrollable = LV_MAX(sl, 0) + LV_MAX(sr, 0);
        int32_t pos = scrollable > 0 ? (int32_t)(((int64_t)travel * LV_MAX(sl, 0)) / scrollable) : 0;
        lv_area_set(hor, obj->coords.x1 + pos, obj->coords.y2 - tickness + 1, obj->coords.x1 + pos + len - 1,
                    obj->coords.y2);
    }
}

/* ---------------------------------------------------------- invalidation */

bool lv_obj_area_is_visible(const lv_obj_t * obj, lv_area_t * area)
{
    /* The area is clipped in place: first to the screen, then to every ancestor without
       OVERFLOW_VISIBLE. It returns false as soon as nothing is left or any ancestor is hidden. */
    if(obj == NULL) return false;
    lv_obj_t * scr = lv_obj_get_screen(obj);
    lv_display_t * disp = scr->disp;
    if(disp == NULL) return false;
    /* Only screens that are active, previous, or one of the display's layers count as visible. */
    if(scr != disp->act_scr && scr != disp->prev_scr && scr != disp->top_layer && scr != disp->sys_layer &&
       scr != disp->bottom_layer) {
        return false;
    }
    lv_area_t scr_area = scr->coords;
    if(!lv_area_intersect(area, area, &scr_area)) return false;
    const lv_obj_t * o = obj;
    while(o) {
        if(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN)) return false;
        const lv_obj_t * p = o->parent;
        if(p && !lv_obj_has_flag(p, LV_OBJ_FLAG_OVERFLOW_VISIBLE)) {
            if(!lv_area_intersect(area, area, &p->coords)) return false;
        }
        o = p;
    }
    return true;
}

bool lv_obj_is_visible(const lv_obj_t * obj)
{
    /* A copy is passed so the object's own coords are not clipped. */
    lv_area_t a = obj->coords;
    return lv_obj_area_is_visible(obj, &a);
}

void lv_obj_invalidate_area(const lv_obj_t * obj, const lv_area_t * area)
{
    if(obj == NULL) return;
    /* A copy is clipped so the caller's area stays intact, and only the visible part is marked on
       the display. */
    lv_area_t a = *area;
    if(!lv_obj_area_is_visible(obj, &a)) return;
    lv_display_mark_invalid(lv_obj_get_display(obj), &a);
}

void lv_obj_invalidate(const lv_obj_t * obj)
{
    /* Empty or inverted coords, such as a width of 0 where x2 = x1 - 1, are skipped. */
    if(obj == NULL || obj->coords.x2 < obj->coords.x1 || obj->coords.y2 < obj->coords.y1) return;
    lv_obj_invalidate_area(obj, &obj->coords);
}
