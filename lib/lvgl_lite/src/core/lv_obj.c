/**
 * @file lv_obj.c
 * Object tree, classes, flags, states, events and deletion.
 *
 * Creation is two steps so widgets can build their own children in their
 * constructor: lv_obj_class_create_obj links a zeroed instance into the tree,
 * lv_obj_class_init_obj applies the theme and runs the constructors base-first.
 * Deletion runs depth-first: DELETE event, children, destructors derived-first,
 * unlink. Events in flight whose target dies are flagged, so dispatch stops
 * instead of touching freed memory.
 */
#include "lv_obj.h"
#include "lv_obj_internal.h"
#include "../display/lv_display_private.h"
#include "../draw/lv_draw.h"
#include "../themes/lv_theme.h"
#include "../misc/lv_log.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"

/* Stack of events being dispatched, linked through prev. Each lv_obj_send_event pushes its
   stack-local event and pops it on return, so mark_events_deleted can reach every event in flight. */
static lv_event_t * event_head; /* innermost event being dispatched */
/* Cleared while lv_obj_class_init_obj applies the theme and runs constructors. Read through
   lv_obj_style_refresh_enabled. */
static bool style_refr_enabled = true;

/* ------------------------------------------------------------------ class */

static void lv_obj_constructor(const lv_obj_class_t * class_p, lv_obj_t * obj);
static void lv_obj_destructor(const lv_obj_class_t * class_p, lv_obj_t * obj);
static void lv_obj_event(const lv_obj_class_t * class_p, lv_event_t * e);

/* Root class: its NULL base_class ends every walk up a class chain. */
const lv_obj_class_t lv_obj_class = {
    .base_class = NULL,
    .constructor_cb = lv_obj_constructor,
    .destructor_cb = lv_obj_destructor,
    .event_cb = lv_obj_event,
    .user_data = NULL,
    .name = "obj",
    .width_def = LV_DPI_DEF,
    .height_def = LV_DPI_DEF,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = 0,
};

static void lv_obj_constructor(const lv_obj_class_t * class_p, lv_obj_t * obj)
{
    LV_UNUSED(class_p);
    /* A child starts at its parent's content origin with an empty area (x2 = x1 - 1) until layout
       sizes it. Example: parent x1 10, pad_left 4 and scroll_x 2 give x1 12 and x2 11. */
    lv_obj_t * parent = obj->parent;
    if(parent) {
        int32_t sl = lv_obj_get_style_pad_left(parent, LV_PART_MAIN);
        int32_t st = lv_obj_get_style_pad_top(parent, LV_PART_MAIN);
        obj->coords.x1 = parent->coords.x1 + sl - lv_obj_get_scroll_x(parent);
        obj->coords.y1 = parent->coords.y1 + st - lv_obj_get_scroll_y(parent);
        obj->coords.x2 = obj->coords.x1 - 1;
        obj->coords.y2 = obj->coords.y1 - 1;
    }
    obj->flags |= LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SNAPPABLE | LV_OBJ_FLAG_CLICK_FOCUSABLE |
                  LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_SCROLL_ELASTIC | LV_OBJ_FLAG_SCROLL_MOMENTUM |
                  LV_OBJ_FLAG_SCROLL_WITH_ARROW;
    /* Press lock, scroll chaining and gesture bubbling are added only to objects that have a
       parent, so screens never get them. */
    if(parent) obj->flags |= LV_OBJ_FLAG_PRESS_LOCK | LV_OBJ_FLAG_SCROLL_CHAIN | LV_OBJ_FLAG_GESTURE_BUBBLE;
}

static void lv_obj_destructor(const lv_obj_class_t * class_p, lv_obj_t * obj)
{
    LV_UNUSED(class_p);
    /* lv_obj_class is the root, so this runs last in delete_core's derived-first chain and removes
       every style left on the object. */
    lv_obj_remove_style_all(obj);
}

static void draw_scrollbars(lv_obj_t * obj, lv_layer_t * layer)
{
    lv_area_t hor, ver;
    lv_obj_get_scrollbar_area(obj, &hor, &ver);
    /* Returns when both scrollbar areas are empty (x2 < x1). */
    if(hor.x2 < hor.x1 && ver.x2 < ver.x1) return;
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.bg_color = lv_obj_get_style_bg_color(obj, LV_PART_SCROLLBAR);
    dsc.bg_opa = lv_obj_get_style_bg_opa(obj, LV_PART_SCROLLBAR);
    dsc.radius = lv_obj_get_style_radius(obj, LV_PART_SCROLLBAR);
    /* Recursive opacity, so an ancestor's opa also fades the scrollbar. */
    dsc.opa = lv_obj_get_style_opa_recursive(obj, LV_PART_SCROLLBAR);
    if(hor.x2 >= hor.x1) lv_draw_rect(layer, &dsc, &hor);
    if(ver.x2 >= ver.x1) lv_draw_rect(layer, &dsc, &ver);
}

void lv_obj_init_draw_rect_dsc(lv_obj_t * obj, lv_part_t part, lv_draw_rect_dsc_t * dsc)
{
    lv_draw_rect_dsc_init(dsc);
    dsc->opa = lv_obj_get_style_opa_recursive(obj, part);
    dsc->blend_mode = lv_obj_get_style_blend_mode(obj, part);
    dsc->radius = lv_obj_get_style_radius(obj, part);
    dsc->bg_opa = lv_obj_get_style_bg_opa(obj, part);
    /* Colour and gradient are read only when the background is at least LV_OPA_MIN. Otherwise the
       descriptor keeps the defaults from lv_draw_rect_dsc_init. */
    if(dsc->bg_opa >= LV_OPA_MIN) {
        dsc->bg_color = lv_obj_get_style_bg_color(obj, part);
        dsc->bg_grad_dir = lv_obj_get_style_bg_grad_dir(obj, part);
        if(dsc->bg_grad_dir != LV_GRAD_DIR_NONE) {
            dsc->bg_grad_color = lv_obj_get_style_bg_grad_color(obj, part);
            /* Stops are clamped to 0..255 before narrowing to uint8_t, so 300 becomes 255 rather
               than wrapping to 44. */
            dsc->bg_main_stop = (uint8_t)LV_CLAMP(0, lv_obj_get_style_bg_main_stop(obj, part), 255);
            dsc->bg_grad_stop = (uint8_t)LV_CLAMP(0, lv_obj_get_style_bg_grad_stop(obj, part), 255);
            dsc->bg_main_opa = lv_obj_get_style_bg_main_opa(obj, part);
            dsc->bg_grad_opa = lv_obj_get_style_bg_grad_opa(obj, part);
        }
    }
    dsc->border_width = lv_obj_get_style_border_width(obj, part);
    /* Border fields are read only when the width is positive. */
    if(dsc->border_width > 0) {
        dsc->border_opa = lv_obj_get_style_border_opa(obj, part);
        dsc->border_color = lv_obj_get_style_border_color(obj, part);
        dsc->border_side = lv_obj_get_style_border_side(obj, part);
    }
}

/* Scrollbars appear and move when the content changes, outside any child's area. */
static void invalidate_scrollbar_strips(lv_obj_t * obj)
{
    /* Returns when scrollbars are off, the object cannot scroll, or the scrollbar width is 0,
       negative or a special coordinate. */
    if(obj->scrollbar_mode == LV_SCROLLBAR_MODE_OFF || !lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLLABLE)) return;
    int32_t t = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    if(t <= 0 || LV_COORD_IS_SPEC(t)) return;
    lv_area_t ver = obj->coords, hor = obj->coords;
    /* Each strip is the last t columns or rows, clamped so it never starts before the object.
       Example: x1 0, x2 99 and t 3 give the vertical strip x 97..99. */
    ver.x1 = LV_MAX(ver.x1, ver.x2 - t + 1);
    hor.y1 = LV_MAX(hor.y1, hor.y2 - t + 1);
    lv_obj_invalidate_area(obj, &ver);
    lv_obj_invalidate_area(obj, &hor);
}

static void lv_obj_event(const lv_obj_class_t * class_p, lv_event_t * e)
{
    LV_UNUSED(class_p);
    lv_event_code_t code = lv_event_get_code(e);
    lv_obj_t * obj = lv_event_get_current_target_obj(e);
    if(code == LV_EVENT_DRAW_MAIN) {
        lv_draw_rect_dsc_t dsc;
        lv_obj_init_draw_rect_dsc(obj, LV_PART_MAIN, &dsc);
        /* The main part is drawn only when its overall opacity is at least LV_OPA_MIN. */
        if(dsc.opa >= LV_OPA_MIN) lv_draw_rect(lv_event_get_layer(e), &dsc, &obj->coords);
    }
    else if(code == LV_EVENT_DRAW_POST) {
        draw_scrollbars(obj, lv_event_get_layer(e));
    }
    else if(code == LV_EVENT_SIZE_CHANGED) {
        invalidate_scrollbar_strips(obj);
        /* This object is re-laid out only if it has a layout or alignment, but every direct child
           is marked, since its position or size may depend on this object's size. */
        if(lv_obj_get_style_layout(obj, LV_PART_MAIN) || lv_obj_get_style_align(obj, LV_PART_MAIN)) {
            lv_obj_mark_layout_as_dirty(obj);
        }
        for(uint32_t i = 0; i < obj->child_cnt; i++) lv_obj_mark_layout_as_dirty(obj->children[i]);
    }
    else if(code == LV_EVENT_CHILD_CHANGED) {
        invalidate_scrollbar_strips(obj);
        int32_t w = lv_obj_get_style_width(obj, LV_PART_MAIN);
        int32_t h = lv_obj_get_style_height(obj, LV_PART_MAIN);
        /* Content-sized objects also need a new layout whenever a child changes. */
        if(lv_obj_get_style_layout(obj, LV_PART_MAIN) || lv_obj_get_style_align(obj, LV_PART_MAIN) ||
           w == LV_SIZE_CONTENT || h == LV_SIZE_CONTENT) {
            lv_obj_mark_layout_as_dirty(obj);
        }
    }
    else if(code == LV_EVENT_STYLE_CHANGED) {
        /* Any style change marks the layout dirty, whatever property changed. */
        lv_obj_mark_layout_as_dirty(obj);
    }
}

/* --------------------------------------------------------------- creation */

static uint32_t get_instance_size(const lv_obj_class_t * class_p)
{
    while(class_p && class_p->instance_size == 0) class_p = class_p->base_class;
    /* Walks up to the first class that sets instance_size. If no class in the chain sets it, the
       size is sizeof(lv_obj_t). */
    return class_p ? class_p->instance_size : (uint32_t)sizeof(lv_obj_t);
}

lv_obj_t * lv_obj_class_create_obj(const lv_obj_class_t * class_p, lv_obj_t * parent)
{
    if(class_p == NULL) return NULL;
    uint32_t s = get_instance_size(class_p);
    /* Never allocates less than an lv_obj_t, even when a class declares a smaller size. */
    if(s < sizeof(lv_obj_t)) s = sizeof(lv_obj_t);
    /* Zeroed memory means every field not set below starts as 0, NULL or false until the
       constructors run. */
    lv_obj_t * obj = lv_malloc_zeroed(s);
    if(obj == NULL) return NULL;
    obj->class_p = class_p;
    obj->parent = parent;
    obj->scroll_dir = LV_DIR_ALL;
    obj->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
    /* A parentless object is a screen: it is registered with the display and covers the full
       resolution, e.g. 0..127 by 0..63 on a 128x64 display. */
    if(parent == NULL) {
        lv_display_t * disp = lv_display_add_screen(obj);
        if(disp == NULL) {
            LV_LOG_WARN("no display to create a screen on");
            lv_free(obj);
            return NULL;
        }
        obj->disp = disp;
        lv_area_set(&obj->coords, 0, 0, lv_display_get_horizontal_resolution(disp) - 1,
                    lv_display_get_vertical_resolution(disp) - 1);
    }
    else {
        /* The children array grows by one slot. If that fails, the new object is freed and the
           parent is unchanged. */
        lv_obj_t ** c = lv_realloc(parent->children, (parent->child_cnt + 1) * sizeof(lv_obj_t *));
        if(c == NULL) {
            lv_free(obj);
            return NULL;
        }
        parent->children = c;
        /* The child is linked but neither themed nor constructed, so the caller must follow with
           lv_obj_class_init_obj. */
        parent->children[parent->child_cnt++] = obj;
    }
    return obj;
}

static void construct(const lv_obj_class_t * class_p, lv_obj_t * obj)
{
    /* Recursing to the root first makes constructors run base-first. */
    if(class_p->base_class) construct(class_p->base_class, obj);
    const lv_obj_class_t * orig = obj->class_p;
    /* class_p is set to the level being constructed while its constructor runs, so
       lv_obj_event_base and class lookups see that level. The first argument passes the object's
       real class. */
    obj->class_p = class_p;
    if(class_p->constructor_cb) class_p->constructor_cb(orig, obj);
    obj->class_p = orig;
}

static void apply_theme_chain(lv_theme_t * th, lv_obj_t * obj)
{
    /* Parent themes are applied first, so this theme's styles are added after theirs. */
    if(th->parent) apply_theme_chain(th->parent, obj);
    if(th->apply_cb) th->apply_cb(th, obj);
}

static void apply_theme_for_class(lv_theme_t * th, lv_obj_t * obj, const lv_obj_class_t * class_p)
{
    /* With theme_inheritable, the theme rules for each base class run first, each with class_p
       temporarily set to that base so apply_cb's class checks match it. */
    if(class_p->theme_inheritable && class_p->base_class) {
        apply_theme_for_class(th, obj, class_p->base_class);
    }
    const lv_obj_class_t * orig = obj->class_p;
    obj->class_p = class_p;
    apply_theme_chain(th, obj);
    obj->class_p = orig;
}

void lv_theme_apply(lv_obj_t * obj)
{
    if(obj == NULL) return;
    lv_theme_t * th = lv_theme_get_from_obj(obj);
    if(th == NULL) return;
    /* Every style is removed first, including ones not added by the theme, so applying again does
       not stack duplicates. */
    lv_obj_remove_style_all(obj);
    apply_theme_for_class(th, obj, obj->class_p);
}

void lv_obj_class_init_obj(lv_obj_t * obj)
{
    if(obj == NULL) return;
    lv_obj_mark_layout_as_dirty(obj);
    /* Style refresh is switched off while the theme and constructors add styles, and one full
       refresh runs afterwards. Restoring the previous value keeps an outer creation's setting when
       a constructor creates children. */
    bool prev = style_refr_enabled;
    style_refr_enabled = false;
    lv_theme_apply(obj);
    construct(obj->class_p, obj);
    style_refr_enabled = prev;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    lv_obj_refresh_self_size(obj);
    lv_obj_t * parent = obj->parent;
    if(parent) {
        /* The parent is notified only once the child is fully built. */
        lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
        lv_obj_send_event(parent, LV_EVENT_CHILD_CREATED, obj);
        lv_obj_invalidate(obj);
    }
}

bool lv_obj_style_refresh_enabled(void) { return style_refr_enabled; }

lv_obj_t * lv_obj_create(lv_obj_t * parent)
{
    lv_obj_t * obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

/* --------------------------------------------------------------- deletion */

static void mark_events_deleted(lv_obj_t * obj)
{
    /* Flags every in-flight event whose current or original target is this object. call_callbacks,
       lv_obj_event_base and lv_obj_send_event then return LV_RESULT_INVALID instead of reading it. */
    for(lv_event_t * e = event_head; e; e = e->prev) {
        if(e->current_target == obj || e->original_target == obj) e->deleted = 1;
    }
}

static void unlink(lv_obj_t * obj)
{
    lv_obj_t * parent = obj->parent;
    if(parent == NULL) {
        lv_display_remove_screen(obj);
        return;
    }
    for(uint32_t i = 0; i < parent->child_cnt; i++) {
        if(parent->children[i] == obj) {
            /* Later children shift down one slot. The array is not shrunk until it becomes empty. */
            lv_memmove(&parent->children[i], &parent->children[i + 1],
                       (parent->child_cnt - i - 1) * sizeof(lv_obj_t *));
            parent->child_cnt--;
            break;
        }
    }
    /* An empty parent frees its array and sets it to NULL, the same as an object that never had
       children. */
    if(parent->child_cnt == 0) {
        lv_free(parent->children);
        parent->children = NULL;
    }
}

static void delete_core(lv_obj_t * obj)
{
    /* is_deleting stops re-entry when a handler deletes this object again during deletion. */
    if(obj->is_deleting) return;
    obj->is_deleting = 1;
    /* DELETE is sent while the object and its children are still intact. */
    lv_obj_send_event(obj, LV_EVENT_DELETE, NULL);
    /* Handlers are dropped before the children are deleted, so none of this object's callbacks run
       during that. */
    lv_free(obj->events);
    obj->events = NULL;
    obj->event_cnt = 0;
    while(obj->child_cnt > 0) {
        uint32_t before = obj->child_cnt;
        /* Always deletes index 0, because the child's unlink shifts the rest down. */
        delete_core(obj->children[0]);
        if(obj->child_cnt == before) break; /* child refused to go: avoid spinning */
    }
    /* Destructors run from the object's own class up to the root (derived-first), each with
       class_p set to its level. */
    for(const lv_obj_class_t * c = obj->class_p; c; c = c->base_class) {
        if(c->destructor_cb) {
            const lv_obj_class_t * orig = obj->class_p;
            obj->class_p = c;
            c->destructor_cb(c, obj);
            obj->class_p = orig;
        }
    }
    unlink(obj);
    /* Flagged just before the free, so any dispatch still up the stack stops without reading freed
       memory. */
    mark_events_deleted(obj);
    /* Already NULL when every child was removed. It is freed here if the loop stopped early. */
    lv_free(obj->children);
    lv_free(obj);
}

void lv_obj_delete(lv_obj_t * obj)
{
    if(obj == NULL || obj->is_deleting) return;
    /* Invalidated while the coordinates are still valid. */
    lv_obj_invalidate(obj);
    /* The parent is saved now because delete_core frees obj. */
    lv_obj_t * parent = obj->parent;
    delete_core(obj);
    /* The parent is notified only when it is not itself being deleted. */
    if(parent && !parent->is_deleting) {
        lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, NULL);
        lv_obj_send_event(parent, LV_EVENT_CHILD_DELETED, NULL);
    }
}

void lv_obj_clean(lv_obj_t * obj)
{
    if(obj == NULL) return;
    lv_obj_invalidate(obj);
    /* Uses lv_obj_delete for each child, so the object gets CHILD_CHANGED and CHILD_DELETED once
       per child. The break stops the loop if a child is not removed. */
    while(obj->child_cnt > 0) {
        uint32_t before = obj->child_cnt;
        lv_obj_delete(obj->children[0]);
        if(obj->child_cnt == before) break;
    }
    /* Scroll is reset because no content is left. */
    obj->scroll.x = 0;
    obj->scroll.y = 0;
}

bool lv_obj_is_valid(const lv_obj_t * obj)
{
    /* Searches every screen of every display, so the cost grows with the size of all trees. */
    for(lv_display_t * d = lv_display_get_next(NULL); d; d = lv_display_get_next(d)) {
        for(uint32_t i = 0; i < d->screen_cnt; i++) {
            if(lv_obj_tree_contains(d->screens[i], obj)) return true;
        }
    }
    return false;
}

bool lv_obj_tree_contains(const lv_obj_t * root, const lv_obj_t * obj)
{
    /* Depth-first search in which the root itself counts as contained. */
    if(root == obj) return true;
    for(uint32_t i = 0; i < root->child_cnt; i++) {
        if(lv_obj_tree_contains(root->children[i], obj)) return true;
    }
    return false;
}

/* ------------------------------------------------------------------- tree */

lv_obj_t * lv_obj_get_parent(const lv_obj_t * obj) { return obj ? obj->parent : NULL; }

lv_obj_t * lv_obj_get_screen(const lv_obj_t * obj)
{
    /* Walks up to the topmost ancestor. Only screens have disp set. */
    if(obj == NULL) return NULL;
    while(obj->parent) obj = obj->parent;
    return (lv_obj_t *)obj;
}

lv_display_t * lv_obj_get_display(const lv_obj_t * obj)
{
    lv_obj_t * scr = lv_obj_get_screen(obj);
    return scr ? scr->disp : NULL;
}

lv_obj_t * lv_obj_get_child(const lv_obj_t * obj, int32_t idx)
{
    if(obj == NULL) return NULL;
    /* Negative indexes count from the end: with 3 children, -1 gives index 2 and -4 gives NULL. */
    if(idx < 0) idx += (int32_t)obj->child_cnt;
    if(idx < 0 || (uint32_t)idx >= obj->child_cnt) return NULL;
    return obj->children[idx];
}

uint32_t lv_obj_get_child_count(const lv_obj_t * obj) { return obj ? obj->child_cnt : 0; }

int32_t lv_obj_get_index(const lv_obj_t * obj)
{
    if(obj == NULL || obj->parent == NULL) return -1;
    for(uint32_t i = 0; i < obj->parent->child_cnt; i++) {
        if(obj->parent->children[i] == obj) return (int32_t)i;
    }
    return -1;
}

void lv_obj_set_parent(lv_obj_t * obj, lv_obj_t * parent)
{
    /* Screens cannot be moved, and moving an object to its current parent does nothing. */
    if(obj == NULL || parent == NULL || obj->parent == NULL || obj->parent == parent) return;
    /* A new parent inside obj's own subtree would create a cycle, so it is refused. */
    if(lv_obj_tree_contains(obj, parent)) {
        LV_LOG_WARN("cannot move an object under its own descendant");
        return;
    }
    /* The new slot is reserved before unlinking, so a failed realloc leaves the tree unchanged. */
    lv_obj_t ** c = lv_realloc(parent->children, (parent->child_cnt + 1) * sizeof(lv_obj_t *));
    if(c == NULL) return;
    parent->children = c;
    /* The old area is invalidated before the move. */
    lv_obj_invalidate(obj);
    lv_obj_t * old = obj->parent;
    unlink(obj);
    parent->children[parent->child_cnt++] = obj;
    obj->parent = parent;
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_send_event(old, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
    /* Full style refresh, because inherited properties now come from the new parent. */
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
}

const lv_obj_class_t * lv_obj_get_class(const lv_obj_t * obj) { return obj ? obj->class_p : NULL; }

bool lv_obj_check_type(const lv_obj_t * obj, const lv_obj_class_t * class_p)
{
    /* Exact class match only. lv_obj_has_class also accepts base classes. */
    return obj && obj->class_p == class_p;
}

bool lv_obj_has_class(const lv_obj_t * obj, const lv_obj_class_t * class_p)
{
    if(obj == NULL) return false;
    for(const lv_obj_class_t * c = obj->class_p; c; c = c->base_class) {
        if(c == class_p) return true;
    }
    return false;
}

void lv_obj_set_user_data(lv_obj_t * obj, void * user_data) { obj->user_data = user_data; }
void * lv_obj_get_user_data(lv_obj_t * obj) { return obj->user_data; }

/* ------------------------------------------------------------------ flags */

#define LAYOUT_FLAGS (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING | LV_OBJ_FLAG_FLEX_IN_NEW_TRACK)

void lv_obj_add_flag(lv_obj_t * obj, lv_obj_flag_t f)
{
    /* Returns when every bit of f is already set. */
    if(obj == NULL || (obj->flags & f) == (uint32_t)f) return;
    /* Invalidated before the hidden flag is set, so the area the object covered is redrawn. */
    if(f & LV_OBJ_FLAG_HIDDEN) lv_obj_invalidate(obj);
    obj->flags |= f;
    /* Layout flags mark both the object and its parent dirty, because the parent's layout places
       the object. */
    if(f & LAYOUT_FLAGS) {
        lv_obj_mark_layout_as_dirty(obj);
        if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
    }
    if(f & LV_OBJ_FLAG_SCROLLABLE) lv_obj_invalidate(obj);
}

void lv_obj_remove_flag(lv_obj_t * obj, lv_obj_flag_t f)
{
    /* Returns when none of the bits are set. Otherwise all of them are cleared. */
    if(obj == NULL || (obj->flags & f) == 0) return;
    obj->flags &= ~(uint32_t)f;
    if(f & LAYOUT_FLAGS) {
        lv_obj_mark_layout_as_dirty(obj);
        if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
    }
    lv_obj_invalidate(obj);
}

void lv_obj_update_flag(lv_obj_t * obj, lv_obj_flag_t f, bool v)
{
    if(v) lv_obj_add_flag(obj, f);
    else lv_obj_remove_flag(obj, f);
}

bool lv_obj_has_flag(const lv_obj_t * obj, lv_obj_flag_t f) { return obj && (obj->flags & f) == (uint32_t)f; }
bool lv_obj_has_flag_any(const lv_obj_t * obj, lv_obj_flag_t f) { return obj && (obj->flags & f) != 0; }

/* ----------------------------------------------------------------- states */

static void set_state(lv_obj_t * obj, lv_state_t new_state)
{
    /* No style refresh when the state is unchanged. */
    if(obj->state == new_state) return;
    obj->state = new_state;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
}

void lv_obj_add_state(lv_obj_t * obj, lv_state_t state)
{
    if(obj) set_state(obj, (lv_state_t)(obj->state | state));
}
void lv_obj_remove_state(lv_obj_t * obj, lv_state_t state)
{
    if(obj) set_state(obj, (lv_state_t)(obj->state & ~state));
}
void lv_obj_set_state(lv_obj_t * obj, lv_state_t state, bool v)
{
    if(v) lv_obj_add_state(obj, state);
    else lv_obj_remove_state(obj, state);
}
lv_state_t lv_obj_get_state(const lv_obj_t * obj) { return obj ? obj->state : 0; }
/* True when any of the given bits is set, unlike lv_obj_has_flag, which needs all of them. */
bool lv_obj_has_state(const lv_obj_t * obj, lv_state_t state) { return obj && (obj->state & state) != 0; }

/* ----------------------------------------------------------------- events */

lv_event_dsc_t * lv_obj_add_event_cb(lv_obj_t * obj, lv_event_cb_t event_cb, lv_event_code_t filter, void * user_data)
{
    if(obj == NULL || event_cb == NULL) return NULL;
    /* Grows the array by one descriptor. The returned pointer can become stale after the next add
       or remove, because realloc and memmove move the entries. */
    lv_event_dsc_t * n = lv_realloc(obj->events, (obj->event_cnt + 1) * sizeof(lv_event_dsc_t));
    if(n == NULL) return NULL;
    obj->events = n;
    lv_event_dsc_t * d = &obj->events[obj->event_cnt++];
    d->cb = event_cb;
    d->user_data = user_data;
    /* filter may include LV_EVENT_PREPROCESS, which call_callbacks splits off again. */
    d->filter = (uint32_t)filter;
    return d;
}

uint32_t lv_obj_get_event_count(lv_obj_t * obj) { return obj ? obj->event_cnt : 0; }

bool lv_obj_remove_event(lv_obj_t * obj, uint32_t index)
{
    if(obj == NULL || index >= obj->event_cnt) return false;
    /* Later descriptors shift down. The allocation keeps its size. */
    lv_memmove(&obj->events[index], &obj->events[index + 1], (obj->event_cnt - index - 1) * sizeof(lv_event_dsc_t));
    obj->event_cnt--;
    return true;
}

uint32_t lv_obj_remove_event_cb(lv_obj_t * obj, lv_event_cb_t event_cb)
{
    uint32_t removed = 0;
    if(obj == NULL) return 0;
    /* i is not advanced after a removal, because the next descriptor has moved into slot i. */
    for(uint32_t i = 0; i < obj->event_cnt;) {
        if(obj->events[i].cb == event_cb) {
            lv_obj_remove_event(obj, i);
            removed++;
        }
        else {
            i++;
        }
    }
    return removed;
}

static lv_result_t call_callbacks(lv_obj_t * obj, lv_event_t * e, bool preprocess)
{
    for(uint32_t i = 0; i < obj->event_cnt; i++) {
        /* The descriptor is copied before the call, so adding or removing events inside a callback
           does not change the one that is running. */
        lv_event_dsc_t d = obj->events[i];
        bool is_pre = (d.filter & LV_EVENT_PREPROCESS) != 0;
        uint32_t code = d.filter & ~(uint32_t)LV_EVENT_PREPROCESS;
        if(is_pre != preprocess) continue;
        /* A filter of LV_EVENT_ALL matches every code. */
        if(code != LV_EVENT_ALL && code != (uint32_t)e->code) continue;
        e->user_data = d.user_data;
        d.cb(e);
        /* Stops at once when the target was deleted, since obj and its event array may already be
           freed. */
        if(e->deleted) return LV_RESULT_INVALID;
        if(e->stop_processing) return LV_RESULT_OK;
    }
    return LV_RESULT_OK;
}

static lv_result_t send_core(lv_event_t * e)
{
    /* Order for each object: preprocess callbacks, the class event handler, normal callbacks, then
       bubbling to the parent when EVENT_BUBBLE is set and nothing stopped bubbling. */
    lv_obj_t * obj = e->current_target;
    lv_result_t res = call_callbacks(obj, e, true);
    if(res != LV_RESULT_OK || e->stop_processing) return res;
    res = lv_obj_event_base(NULL, e);
    if(res != LV_RESULT_OK || e->stop_processing) return res;
    res = call_callbacks(obj, e, false);
    if(res != LV_RESULT_OK || e->stop_processing) return res;
    if(!e->stop_bubbling && (obj->flags & LV_OBJ_FLAG_EVENT_BUBBLE) && obj->parent) {
        e->current_target = obj->parent;
        /* original_target stays the first object while current_target moves up the tree. */
        return send_core(e);
    }
    return res;
}

lv_result_t lv_obj_send_event(lv_obj_t * obj, lv_event_code_t event_code, void * param)
{
    /* A NULL object is a no-op that returns OK. */
    if(obj == NULL) return LV_RESULT_OK;
    lv_event_t e;
    /* Zeroed so the stop flags, deleted and user_data all start clear. */
    lv_memzero(&e, sizeof(e));
    e.current_target = obj;
    e.original_target = obj;
    e.code = event_code;
    e.param = param;
    e.prev = event_head;
    /* Pushed onto event_head so a deletion during dispatch can flag this event. */
    event_head = &e;
    lv_result_t res = send_core(&e);
    event_head = e.prev;
    /* Returns INVALID whenever the target died during dispatch, even if the handlers returned OK,
       so callers must not touch obj afterwards. */
    return e.deleted ? LV_RESULT_INVALID : res;
}

lv_result_t lv_obj_event_base(const lv_obj_class_t * class_p, lv_event_t * e)
{
    const lv_obj_class_t * base;
    /* With NULL, the search starts at the object's current class. Otherwise it continues from
       class_p's base, skipping classes that have no event_cb. */
    if(class_p == NULL) base = ((lv_obj_t *)e->current_target)->class_p;
    else base = class_p->base_class;
    while(base && base->event_cb == NULL) base = base->base_class;
    if(base == NULL) return LV_RESULT_OK;
    base->event_cb(base, e);
    return e->deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

void * lv_event_get_target(lv_event_t * e) { return e->original_target; }
void * lv_event_get_current_target(lv_event_t * e) { return e->current_target; }
/* Strips the preprocess bit. */
lv_event_code_t lv_event_get_code(lv_event_t * e) { return (lv_event_code_t)(e->code & ~LV_EVENT_PREPROCESS); }
void * lv_event_get_param(lv_event_t * e) { return e->param; }
void * lv_event_get_user_data(lv_event_t * e) { return e->user_data; }
void lv_event_stop_bubbling(lv_event_t * e) { e->stop_bubbling = 1; }
void lv_event_stop_processing(lv_event_t * e) { e->stop_processing = 1; }
lv_obj_t * lv_event_get_target_obj(lv_event_t * e) { return (lv_obj_t *)e->original_target; }
lv_obj_t * lv_event_get_current_target_obj(lv_event_t * e) { return (lv_obj_t *)e->current_target; }

lv_layer_t * lv_event_get_layer(lv_event_t * e)
{
    /* Only draw events carry a layer in param. */
    switch(e->code) {
        case LV_EVENT_DRAW_MAIN_BEGIN:
        case LV_EVENT_DRAW_MAIN:
        case LV_EVENT_DRAW_MAIN_END:
        case LV_EVENT_DRAW_POST_BEGIN:
        case LV_EVENT_DRAW_POST:
        case LV_EVENT_DRAW_POST_END: return (lv_layer_t *)e->param;
        default: return NULL;
    }
}

const lv_area_t * lv_event_get_old_size(lv_event_t * e)
{
    return e->code == LV_EVENT_SIZE_CHANGED ? (const lv_area_t *)e->param : NULL;
}

void lv_event_set_ext_draw_size(lv_event_t * e, int32_t size)
{
    if(e->code != LV_EVENT_REFR_EXT_DRAW_SIZE || e->param == NULL) return;
    int32_t * cur = (int32_t *)e->param;
    /* Keeps the largest size requested: requests of 2, then 5, then 3 leave 5. */
    if(size > *cur) *cur = size;
}

void lv_event_set_cover_res(lv_event_t * e, int res)
{
    LV_UNUSED(e);
    LV_UNUSED(res);
}
