/**
 * @file lv_obj.h
 * The object: a node of the tree under a screen, with a class, flags, states,
 * styles, event callbacks and absolute coordinates. Everything on a display is
 * an object; widgets are classes derived from lv_obj_class.
 */
#ifndef LV_OBJ_H
#define LV_OBJ_H

#include "../misc/lv_types.h"
#include "../misc/lv_area.h"
#include "../misc/lv_color.h"
#include "../misc/lv_style.h"
#include "../misc/lv_event.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LV_STATE_DEFAULT = 0x0000,
    LV_STATE_CHECKED = 0x0001,
    LV_STATE_FOCUSED = 0x0002,
    LV_STATE_FOCUS_KEY = 0x0004,
    LV_STATE_EDITED = 0x0008,
    LV_STATE_HOVERED = 0x0010,
    LV_STATE_PRESSED = 0x0020,
    LV_STATE_SCROLLED = 0x0040,
    LV_STATE_DISABLED = 0x0080,
    LV_STATE_USER_1 = 0x1000,
    LV_STATE_USER_2 = 0x2000,
    LV_STATE_USER_3 = 0x4000,
    LV_STATE_USER_4 = 0x8000,
    LV_STATE_ANY = 0xFFFF,

    /* parts share the enum so that "part | state" selectors are plain integer maths in C++ too */
    LV_PART_MAIN = 0x000000,
    LV_PART_SCROLLBAR = 0x010000,
    LV_PART_INDICATOR = 0x020000,
    LV_PART_KNOB = 0x030000,
    LV_PART_SELECTED = 0x040000,
    LV_PART_ITEMS = 0x050000,
    LV_PART_CURSOR = 0x060000,
    LV_PART_CUSTOM_FIRST = 0x080000,
    LV_PART_ANY = 0x0F0000,
};

typedef enum {
    LV_OBJ_FLAG_HIDDEN = (1L << 0),
    LV_OBJ_FLAG_CLICKABLE = (1L << 1),
    LV_OBJ_FLAG_CLICK_FOCUSABLE = (1L << 2),
    LV_OBJ_FLAG_CHECKABLE = (1L << 3),
    LV_OBJ_FLAG_SCROLLABLE = (1L << 4),
    LV_OBJ_FLAG_SCROLL_ELASTIC = (1L << 5),
    LV_OBJ_FLAG_SCROLL_MOMENTUM = (1L << 6),
    LV_OBJ_FLAG_SCROLL_ONE = (1L << 7),
    LV_OBJ_FLAG_SCROLL_CHAIN_HOR = (1L << 8),
    LV_OBJ_FLAG_SCROLL_CHAIN_VER = (1L << 9),
    LV_OBJ_FLAG_SCROLL_CHAIN = (LV_OBJ_FLAG_SCROLL_CHAIN_HOR | LV_OBJ_FLAG_SCROLL_CHAIN_VER),
    LV_OBJ_FLAG_SCROLL_ON_FOCUS = (1L << 10),
    LV_OBJ_FLAG_SCROLL_WITH_ARROW = (1L << 11),
    LV_OBJ_FLAG_SNAPPABLE = (1L << 12),
    LV_OBJ_FLAG_PRESS_LOCK = (1L << 13),
    LV_OBJ_FLAG_EVENT_BUBBLE = (1L << 14),
    LV_OBJ_FLAG_GESTURE_BUBBLE = (1L << 15),
    LV_OBJ_FLAG_ADV_HITTEST = (1L << 16),
    LV_OBJ_FLAG_IGNORE_LAYOUT = (1L << 17),
    LV_OBJ_FLAG_FLOATING = (1L << 18),
    LV_OBJ_FLAG_SEND_DRAW_TASK_EVENTS = (1L << 19),
    LV_OBJ_FLAG_OVERFLOW_VISIBLE = (1L << 20),
    LV_OBJ_FLAG_FLEX_IN_NEW_TRACK = (1L << 21),
    LV_OBJ_FLAG_LAYOUT_1 = (1L << 23),
    LV_OBJ_FLAG_LAYOUT_2 = (1L << 24),
    LV_OBJ_FLAG_WIDGET_1 = (1L << 25),
    LV_OBJ_FLAG_WIDGET_2 = (1L << 26),
    LV_OBJ_FLAG_USER_1 = (1L << 27),
    LV_OBJ_FLAG_USER_2 = (1L << 28),
    LV_OBJ_FLAG_USER_3 = (1L << 29),
    LV_OBJ_FLAG_USER_4 = (1L << 30),
} lv_obj_flag_t;

typedef enum {
    LV_SCROLLBAR_MODE_OFF = 0,
    LV_SCROLLBAR_MODE_ON = 1,
    LV_SCROLLBAR_MODE_ACTIVE = 2,
    LV_SCROLLBAR_MODE_AUTO = 3,
} lv_scrollbar_mode_t;

typedef enum {
    LV_SCROLL_SNAP_NONE = 0,
    LV_SCROLL_SNAP_START,
    LV_SCROLL_SNAP_END,
    LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

typedef enum {
    LV_ANIM_OFF = 0,
    LV_ANIM_ON = 1,
} lv_anim_enable_t;

typedef enum {
    LV_OBJ_CLASS_EDITABLE_INHERIT = 0,
    LV_OBJ_CLASS_EDITABLE_TRUE,
    LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;

typedef enum {
    LV_OBJ_CLASS_GROUP_DEF_INHERIT = 0,
    LV_OBJ_CLASS_GROUP_DEF_TRUE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;

typedef enum {
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE = 0,
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
} lv_obj_class_theme_inheritable_t;

/** A class is a constant table; instances are allocated with instance_size bytes. */
struct _lv_obj_class_t {
    const lv_obj_class_t * base_class;
    void (*constructor_cb)(const lv_obj_class_t * class_p, lv_obj_t * obj);
    void (*destructor_cb)(const lv_obj_class_t * class_p, lv_obj_t * obj);
    void (*event_cb)(const lv_obj_class_t * class_p, lv_event_t * e);
    void * user_data;
    const char * name;
    int32_t width_def;
    int32_t height_def;
    uint32_t editable : 2;
    uint32_t group_def : 2;
    uint32_t instance_size : 16;
    uint32_t theme_inheritable : 1;
};

typedef struct {
    const lv_style_t * style;
    lv_style_selector_t selector;
    uint32_t is_local : 1;
} lv_obj_style_t;

typedef struct {
    lv_event_cb_t cb;
    void * user_data;
    uint32_t filter; /**< lv_event_code_t, possibly with LV_EVENT_PREPROCESS */
} lv_event_dsc_t;

struct _lv_obj_t {
    const lv_obj_class_t * class_p;
    lv_obj_t * parent;
    lv_obj_t ** children;
    uint32_t child_cnt;
    lv_obj_style_t * styles;
    uint32_t style_cnt;
    lv_event_dsc_t * events;
    uint32_t event_cnt;
    void * user_data;
    lv_area_t coords;
    lv_point_t scroll;      /**< content offset: negated lv_obj_get_scroll_x/y */
    lv_display_t * disp;    /**< only for screens: their display */
    uint32_t flags;
    lv_state_t state;
    uint16_t layout_inv : 1;
    uint16_t scr_layout_inv : 1;
    uint16_t w_layout : 1;
    uint16_t h_layout : 1;
    uint16_t is_deleting : 1;
    uint16_t style_refr_suspended : 1;
    uint16_t scrollbar_mode : 2;
    uint16_t scroll_dir : 4;
};

extern const lv_obj_class_t lv_obj_class;

/* ---- creation, deletion, tree ---- */
lv_obj_t * lv_obj_create(lv_obj_t * parent);
/** Allocate an object of class_p (zeroed, linked into the tree) without constructing it. */
lv_obj_t * lv_obj_class_create_obj(const lv_obj_class_t * class_p, lv_obj_t * parent);
/** Apply the theme, run the constructors and announce the child to its parent. */
void lv_obj_class_init_obj(lv_obj_t * obj);
/** Call the base class's event handler (widgets chain to their base with this). */
lv_result_t lv_obj_event_base(const lv_obj_class_t * class_p, lv_event_t * e);
void lv_obj_delete(lv_obj_t * obj);
/** Delete every child of obj. */
void lv_obj_clean(lv_obj_t * obj);
bool lv_obj_is_valid(const lv_obj_t * obj);
lv_obj_t * lv_obj_get_parent(const lv_obj_t * obj);
lv_obj_t * lv_obj_get_screen(const lv_obj_t * obj);
lv_display_t * lv_obj_get_display(const lv_obj_t * obj);
/** Child by index; negative counts from the end; NULL if out of range. */
lv_obj_t * lv_obj_get_child(const lv_obj_t * obj, int32_t idx);
uint32_t lv_obj_get_child_count(const lv_obj_t * obj);
/** Index among the parent's children, -1 for screens. */
int32_t lv_obj_get_index(const lv_obj_t * obj);
void lv_obj_set_parent(lv_obj_t * obj, lv_obj_t * parent);
const lv_obj_class_t * lv_obj_get_class(const lv_obj_t * obj);
bool lv_obj_check_type(const lv_obj_t * obj, const lv_obj_class_t * class_p);
/** true if obj's class is class_p or derives from it. */
bool lv_obj_has_class(const lv_obj_t * obj, const lv_obj_class_t * class_p);
void lv_obj_set_user_data(lv_obj_t * obj, void * user_data);
void * lv_obj_get_user_data(lv_obj_t * obj);

/* ---- flags and states ---- */
void lv_obj_add_flag(lv_obj_t * obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t * obj, lv_obj_flag_t f);
void lv_obj_update_flag(lv_obj_t * obj, lv_obj_flag_t f, bool v);
bool lv_obj_has_flag(const lv_obj_t * obj, lv_obj_flag_t f);
bool lv_obj_has_flag_any(const lv_obj_t * obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t * obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t * obj, lv_state_t state);
void lv_obj_set_state(lv_obj_t * obj, lv_state_t state, bool v);
lv_state_t lv_obj_get_state(const lv_obj_t * obj);
bool lv_obj_has_state(const lv_obj_t * obj, lv_state_t state);

/* ---- events ---- */
lv_event_dsc_t * lv_obj_add_event_cb(lv_obj_t * obj, lv_event_cb_t event_cb, lv_event_code_t filter, void * user_data);
uint32_t lv_obj_get_event_count(lv_obj_t * obj);
bool lv_obj_remove_event(lv_obj_t * obj, uint32_t index);
/** Remove every callback registration of event_cb; returns how many went. */
uint32_t lv_obj_remove_event_cb(lv_obj_t * obj, lv_event_cb_t event_cb);
/** Dispatch: preprocess callbacks, class handler, callbacks, then bubbling. INVALID if obj got deleted. */
lv_result_t lv_obj_send_event(lv_obj_t * obj, lv_event_code_t event_code, void * param);
lv_obj_t * lv_event_get_target_obj(lv_event_t * e);
lv_obj_t * lv_event_get_current_target_obj(lv_event_t * e);
lv_layer_t * lv_event_get_layer(lv_event_t * e);
const lv_area_t * lv_event_get_old_size(lv_event_t * e);
void lv_event_set_ext_draw_size(lv_event_t * e, int32_t size);
void lv_event_set_cover_res(lv_event_t * e, int res);

/* ---- size and position ---- */
void lv_obj_set_pos(lv_obj_t * obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t * obj, int32_t x);
void lv_obj_set_y(lv_obj_t * obj, int32_t y);
void lv_obj_set_size(lv_obj_t * obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t * obj, int32_t w);
void lv_obj_set_height(lv_obj_t * obj, int32_t h);
void lv_obj_set_content_width(lv_obj_t * obj, int32_t w);
void lv_obj_set_content_height(lv_obj_t * obj, int32_t h);
void lv_obj_set_layout(lv_obj_t * obj, uint32_t layout);
void lv_obj_set_align(lv_obj_t * obj, lv_align_t align);
void lv_obj_align(lv_obj_t * obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
void lv_obj_align_to(lv_obj_t * obj, const lv_obj_t * base, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
void lv_obj_center(lv_obj_t * obj);
/** Bring sizes and positions of obj's whole screen up to date. */
void lv_obj_update_layout(const lv_obj_t * obj);
void lv_obj_mark_layout_as_dirty(lv_obj_t * obj);
/** Recompute the size from the styles; true if it changed. */
bool lv_obj_refr_size(lv_obj_t * obj);
void lv_obj_refr_pos(lv_obj_t * obj);
void lv_obj_move_to(lv_obj_t * obj, int32_t x, int32_t y);
void lv_obj_move_children_by(lv_obj_t * obj, int32_t x_diff, int32_t y_diff, bool ignore_floating);
bool lv_obj_is_layout_positioned(const lv_obj_t * obj);
void lv_obj_get_coords(const lv_obj_t * obj, lv_area_t * coords);
int32_t lv_obj_get_x(const lv_obj_t * obj);
int32_t lv_obj_get_y(const lv_obj_t * obj);
int32_t lv_obj_get_x2(const lv_obj_t * obj);
int32_t lv_obj_get_y2(const lv_obj_t * obj);
int32_t lv_obj_get_width(const lv_obj_t * obj);
int32_t lv_obj_get_height(const lv_obj_t * obj);
int32_t lv_obj_get_content_width(const lv_obj_t * obj);
int32_t lv_obj_get_content_height(const lv_obj_t * obj);
void lv_obj_get_content_coords(const lv_obj_t * obj, lv_area_t * area);
int32_t lv_obj_get_self_width(const lv_obj_t * obj);
int32_t lv_obj_get_self_height(const lv_obj_t * obj);
/** Ask the object for its own content size again; true if its size changed. */
bool lv_obj_refresh_self_size(lv_obj_t * obj);

/* ---- scrolling ---- */
void lv_obj_set_scrollbar_mode(lv_obj_t * obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t * obj);
void lv_obj_set_scroll_dir(lv_obj_t * obj, lv_dir_t dir);
lv_dir_t lv_obj_get_scroll_dir(const lv_obj_t * obj);
int32_t lv_obj_get_scroll_x(const lv_obj_t * obj);
int32_t lv_obj_get_scroll_y(const lv_obj_t * obj);
int32_t lv_obj_get_scroll_top(lv_obj_t * obj);
int32_t lv_obj_get_scroll_bottom(lv_obj_t * obj);
int32_t lv_obj_get_scroll_left(lv_obj_t * obj);
int32_t lv_obj_get_scroll_right(lv_obj_t * obj);
/** Move the content by (dx, dy); animations are not kept, the move is immediate. */
void lv_obj_scroll_by(lv_obj_t * obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
/** As lv_obj_scroll_by but never past the content's ends. */
void lv_obj_scroll_by_bounded(lv_obj_t * obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_to(lv_obj_t * obj, int32_t x, int32_t y, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_x(lv_obj_t * obj, int32_t x, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_y(lv_obj_t * obj, int32_t y, lv_anim_enable_t anim_en);
/** Area of the vertical / horizontal scrollbar; empty (x2 < x1) when not shown. */
void lv_obj_get_scrollbar_area(lv_obj_t * obj, lv_area_t * hor, lv_area_t * ver);

/* ---- invalidation ---- */
void lv_obj_invalidate(const lv_obj_t * obj);
void lv_obj_invalidate_area(const lv_obj_t * obj, const lv_area_t * area);
bool lv_obj_area_is_visible(const lv_obj_t * obj, lv_area_t * area);
bool lv_obj_is_visible(const lv_obj_t * obj);

/* ---- styles ---- */
void lv_obj_add_style(lv_obj_t * obj, const lv_style_t * style, lv_style_selector_t selector);
/** Remove style (NULL = any) with selector (LV_PART_ANY | LV_STATE_ANY = any). */
void lv_obj_remove_style(lv_obj_t * obj, const lv_style_t * style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t * obj);
/** The styles of obj (and its children if they inherit) changed: refresh what depends on them. */
void lv_obj_report_style_change(lv_style_t * style);
void lv_obj_refresh_style(lv_obj_t * obj, lv_style_selector_t selector, lv_style_prop_t prop);
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t * obj, lv_part_t part, lv_style_prop_t prop);
void lv_obj_set_local_style_prop(lv_obj_t * obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector);
lv_style_res_t lv_obj_get_local_style_prop(lv_obj_t * obj, lv_style_prop_t prop, lv_style_value_t * value,
                                           lv_style_selector_t selector);
bool lv_obj_remove_local_style_prop(lv_obj_t * obj, lv_style_prop_t prop, lv_style_selector_t selector);
/** Opacity of the part multiplied by the opacities of all ancestors. */
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t * obj, lv_part_t part);

static inline lv_part_t lv_obj_style_get_selector_part(lv_style_selector_t selector) { return selector & 0xFF0000; }
static inline lv_state_t lv_obj_style_get_selector_state(lv_style_selector_t selector) { return (lv_state_t)(selector & 0xFFFF); }

#define LV_OBJ_DECLARE_STYLE_ACCESS(name, id, type, field)                                          \
    void lv_obj_set_style_##name(lv_obj_t * obj, type value, lv_style_selector_t selector);        \
    static inline type lv_obj_get_style_##name(const lv_obj_t * obj, lv_part_t part)               \
    {                                                                                              \
        lv_style_value_t v = lv_obj_get_style_prop(obj, part, id);                                 \
        return (type)v.field;                                                                      \
    }
LV_STYLE_PROP_LIST(LV_OBJ_DECLARE_STYLE_ACCESS)
#undef LV_OBJ_DECLARE_STYLE_ACCESS

void lv_obj_set_style_size(lv_obj_t * obj, int32_t width, int32_t height, lv_style_selector_t selector);
void lv_obj_set_style_pad_all(lv_obj_t * obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t * obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t * obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_gap(lv_obj_t * obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_all(lv_obj_t * obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_hor(lv_obj_t * obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_ver(lv_obj_t * obj, int32_t value, lv_style_selector_t selector);

static inline int32_t lv_obj_get_style_space_left(const lv_obj_t * obj, lv_part_t part)
{
    return lv_obj_get_style_pad_left(obj, part);
}
static inline int32_t lv_obj_get_style_space_right(const lv_obj_t * obj, lv_part_t part)
{
    return lv_obj_get_style_pad_right(obj, part);
}
static inline int32_t lv_obj_get_style_space_top(const lv_obj_t * obj, lv_part_t part)
{
    return lv_obj_get_style_pad_top(obj, part);
}
static inline int32_t lv_obj_get_style_space_bottom(const lv_obj_t * obj, lv_part_t part)
{
    return lv_obj_get_style_pad_bottom(obj, part);
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_OBJ_H */
