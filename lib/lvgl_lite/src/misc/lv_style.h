/**
 * @file lv_style.h
 * Style sheets: small arrays of (property, value). Objects refer to shared
 * styles by pointer plus a selector (part | state) and own one local style per
 * selector for the lv_obj_set_style_* setters.
 */
#ifndef LV_STYLE_H
#define LV_STYLE_H

#include "lv_types.h"
#include "lv_area.h"
#include "lv_color.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Holds one property value; which member is valid depends on the property, as the fourth column of
   LV_STYLE_PROP_LIST states: colours in color, fonts in ptr, everything else in num. */
typedef union {
    int32_t num;
    const void * ptr;
    lv_color_t color;
} lv_style_value_t;

/* The ids leave gaps, e.g. none is 3 or 11; lv_style_set_prop accepts any id except
   LV_STYLE_PROP_INV and LV_STYLE_PROP_ANY. */
enum {
    LV_STYLE_PROP_INV = 0,
    LV_STYLE_WIDTH = 1,
    LV_STYLE_HEIGHT = 2,
    LV_STYLE_MIN_WIDTH = 4,
    /* MAX_WIDTH and MAX_HEIGHT default to LV_COORD_MAX, the minimums to 0. */
    LV_STYLE_MAX_WIDTH = 5,
    LV_STYLE_MIN_HEIGHT = 6,
    LV_STYLE_MAX_HEIGHT = 7,
    /* Position, size, padding, margin, layout, border width, translate and flex properties all set
       the layout flag reported by lv_style_prop_affects_layout. */
    LV_STYLE_X = 8,
    LV_STYLE_Y = 9,
    LV_STYLE_ALIGN = 10,
    /* RADIUS carries neither the layout nor the inherit flag and defaults to 0. */
    LV_STYLE_RADIUS = 12,
    LV_STYLE_PAD_TOP = 16,
    LV_STYLE_PAD_BOTTOM = 17,
    LV_STYLE_PAD_LEFT = 18,
    LV_STYLE_PAD_RIGHT = 19,
    LV_STYLE_PAD_ROW = 20,
    LV_STYLE_PAD_COLUMN = 21,
    LV_STYLE_LAYOUT = 22,
    LV_STYLE_MARGIN_TOP = 24,
    LV_STYLE_MARGIN_BOTTOM = 25,
    LV_STYLE_MARGIN_LEFT = 26,
    LV_STYLE_MARGIN_RIGHT = 27,
    /* BG_COLOR defaults to white; BG_GRAD_COLOR, BORDER_COLOR, IMAGE_RECOLOR and TEXT_COLOR
       default to black. */
    LV_STYLE_BG_COLOR = 28,
    /* BG_OPA defaults to 0, while BG_MAIN_OPA and BG_GRAD_OPA default to 255. */
    LV_STYLE_BG_OPA = 29,
    LV_STYLE_BG_GRAD_DIR = 32,
    LV_STYLE_BG_MAIN_STOP = 33,
    LV_STYLE_BG_GRAD_STOP = 34,
    LV_STYLE_BG_GRAD_COLOR = 35,
    LV_STYLE_BG_MAIN_OPA = 36,
    LV_STYLE_BG_GRAD_OPA = 37,
    /* BG_GRAD has no entry in LV_STYLE_PROP_LIST, so it gets no generated setter and is set only
       through lv_style_set_prop; the same holds for OPA_LAYERED, COLOR_FILTER_DSC,
       COLOR_FILTER_OPA, ANIM, TRANSITION and the two TRANSFORM sizes. */
    LV_STYLE_BG_GRAD = 38,
    /* BASE_DIR is both inherited and layout-affecting, like the text font, spacing and alignment. */
    LV_STYLE_BASE_DIR = 39,
    LV_STYLE_BORDER_WIDTH = 48,
    LV_STYLE_BORDER_COLOR = 49,
    LV_STYLE_BORDER_OPA = 50,
    /* Defaults to LV_BORDER_SIDE_FULL, which has all four side bits set. */
    LV_STYLE_BORDER_SIDE = 52,
    LV_STYLE_IMAGE_OPA = 68,
    LV_STYLE_IMAGE_RECOLOR = 69,
    LV_STYLE_IMAGE_RECOLOR_OPA = 70,
    /* TEXT_COLOR, TEXT_OPA and TEXT_DECOR are inherited but do not affect layout. */
    LV_STYLE_TEXT_COLOR = 88,
    LV_STYLE_TEXT_OPA = 89,
    /* Defaults to LV_FONT_DEFAULT and is stored in the ptr member. */
    LV_STYLE_TEXT_FONT = 90,
    LV_STYLE_TEXT_LETTER_SPACE = 91,
    LV_STYLE_TEXT_LINE_SPACE = 92,
    LV_STYLE_TEXT_DECOR = 93,
    LV_STYLE_TEXT_ALIGN = 94,
    LV_STYLE_OPA = 95,
    LV_STYLE_OPA_LAYERED = 96,
    LV_STYLE_COLOR_FILTER_DSC = 97,
    LV_STYLE_COLOR_FILTER_OPA = 98,
    LV_STYLE_ANIM = 99,
    LV_STYLE_ANIM_DURATION = 100,
    LV_STYLE_TRANSITION = 102,
    LV_STYLE_BLEND_MODE = 103,
    LV_STYLE_TRANSFORM_WIDTH = 104,
    LV_STYLE_TRANSFORM_HEIGHT = 105,
    LV_STYLE_TRANSLATE_X = 106,
    LV_STYLE_TRANSLATE_Y = 107,
    LV_STYLE_FLEX_FLOW = 125,
    LV_STYLE_FLEX_MAIN_PLACE = 126,
    LV_STYLE_FLEX_CROSS_PLACE = 127,
    LV_STYLE_FLEX_TRACK_PLACE = 128,
    LV_STYLE_FLEX_GROW = 129,
    /* Ids up to this value are built in, so LV_STYLE_NUM_BUILT_IN_PROPS is 141. */
    LV_STYLE_LAST_BUILT_IN_PROP = 140,
    LV_STYLE_NUM_BUILT_IN_PROPS = LV_STYLE_LAST_BUILT_IN_PROP + 1,
    /* Reserved like LV_STYLE_PROP_INV: lv_style_set_prop ignores both. */
    LV_STYLE_PROP_ANY = 0xFF,
};

/* NOT_FOUND is 0, so the result can be tested as a boolean. */
typedef enum {
    LV_STYLE_RES_NOT_FOUND,
    LV_STYLE_RES_FOUND,
} lv_style_res_t;

/* NORMAL is 0, the value lv_style_prop_get_default returns for BLEND_MODE, since that property is
   not listed there. */
typedef enum {
    LV_BLEND_MODE_NORMAL = 0,
    LV_BLEND_MODE_ADDITIVE = 1,
    LV_BLEND_MODE_SUBTRACTIVE = 2,
    LV_BLEND_MODE_MULTIPLY = 3,
} lv_blend_mode_t;

/* Decor values are bits, so underline and strikethrough combine to 0x03. */
typedef enum {
    LV_TEXT_DECOR_NONE = 0x00,
    LV_TEXT_DECOR_UNDERLINE = 0x01,
    LV_TEXT_DECOR_STRIKETHROUGH = 0x02,
} lv_text_decor_t;

/* The four side bits OR to LV_BORDER_SIDE_FULL (0x0F); LV_BORDER_SIDE_INTERNAL is a separate bit
   outside that mask. */
typedef enum {
    LV_BORDER_SIDE_NONE = 0x00,
    LV_BORDER_SIDE_BOTTOM = 0x01,
    LV_BORDER_SIDE_TOP = 0x02,
    LV_BORDER_SIDE_LEFT = 0x04,
    LV_BORDER_SIDE_RIGHT = 0x08,
    LV_BORDER_SIDE_FULL = 0x0F,
    LV_BORDER_SIDE_INTERNAL = 0x10,
} lv_border_side_t;

/* LV_GRAD_DIR_NONE is 0, the default lv_style_prop_get_default gives BG_GRAD_DIR. */
typedef enum {
    LV_GRAD_DIR_NONE = 0,
    LV_GRAD_DIR_VER = 1,
    LV_GRAD_DIR_HOR = 2,
} lv_grad_dir_t;

typedef enum {
    LV_BASE_DIR_LTR = 0x00,
    LV_BASE_DIR_RTL = 0x01,
    LV_BASE_DIR_AUTO = 0x02,
} lv_base_dir_t;

typedef enum {
    LV_TEXT_ALIGN_AUTO = 0,
    LV_TEXT_ALIGN_LEFT = 1,
    LV_TEXT_ALIGN_CENTER = 2,
    LV_TEXT_ALIGN_RIGHT = 3,
} lv_text_align_t;

/* Stored in the layout property, whose generated setter takes uint16_t. */
typedef enum {
    LV_LAYOUT_NONE = 0,
    LV_LAYOUT_FLEX = 1,
    LV_LAYOUT_GRID = 2,
} lv_layout_t;

typedef enum {
    LV_FLEX_ALIGN_START = 0,
    LV_FLEX_ALIGN_END = 1,
    LV_FLEX_ALIGN_CENTER = 2,
    LV_FLEX_ALIGN_SPACE_EVENLY = 3,
    LV_FLEX_ALIGN_SPACE_AROUND = 4,
    LV_FLEX_ALIGN_SPACE_BETWEEN = 5,
} lv_flex_align_t;

/* A flow is built from bits: bit 0 picks column over row, bit 2 wraps and bit 3 reverses, so
   LV_FLEX_FLOW_COLUMN_WRAP_REVERSE is 1 | 4 | 8 = 13. */
#define LV_FLEX_COLUMN (1 << 0)
#define LV_FLEX_WRAP (1 << 2)
#define LV_FLEX_REVERSE (1 << 3)
typedef enum {
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = LV_FLEX_COLUMN,
    LV_FLEX_FLOW_ROW_WRAP = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP,
    LV_FLEX_FLOW_ROW_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_ROW_WRAP_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP,
    LV_FLEX_FLOW_COLUMN_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP | LV_FLEX_REVERSE,
} lv_flex_flow_t;

/* One (property, value) pair; a style holds at most one entry per property. */
typedef struct {
    lv_style_prop_t prop;
    lv_style_value_t value;
} lv_style_entry_t;

/* entries has room for capacity pairs, of which the first prop_cnt are used, in no set order;
   lv_style_init leaves it NULL with both counts 0. */
struct _lv_style_t {
    lv_style_entry_t * entries;
    uint16_t prop_cnt;
    uint16_t capacity;
};

/*
 * Every property the library knows, as (name, id, C type, union member). The
 * setters and getters below are generated from this one list.
 */
#define LV_STYLE_PROP_LIST(X)                                                                      \
    X(width, LV_STYLE_WIDTH, int32_t, num)                                                         \
    X(height, LV_STYLE_HEIGHT, int32_t, num)                                                       \
    X(min_width, LV_STYLE_MIN_WIDTH, int32_t, num)                                                 \
    X(max_width, LV_STYLE_MAX_WIDTH, int32_t, num)                                                 \
    X(min_height, LV_STYLE_MIN_HEIGHT, int32_t, num)                                               \
    X(max_height, LV_STYLE_MAX_HEIGHT, int32_t, num)                                               \
    X(x, LV_STYLE_X, int32_t, num)                                                                 \
    X(y, LV_STYLE_Y, int32_t, num)                                                                 \
    X(align, LV_STYLE_ALIGN, lv_align_t, num)                                                      \
    X(radius, LV_STYLE_RADIUS, int32_t, num)                                                       \
    X(pad_top, LV_STYLE_PAD_TOP, int32_t, num)                                                     \
    X(pad_bottom, LV_STYLE_PAD_BOTTOM, int32_t, num)                                               \
    X(pad_left, LV_STYLE_PAD_LEFT, int32_t, num)                                                   \
    X(pad_right, LV_STYLE_PAD_RIGHT, int32_t, num)                                                 \
    X(pad_row, LV_STYLE_PAD_ROW, int32_t, num)                                                     \
    X(pad_column, LV_STYLE_PAD_COLUMN, int32_t, num)                                               \
    X(layout, LV_STYLE_LAYOUT, uint16_t, num)                                                      \
    X(margin_top, LV_STYLE_MARGIN_TOP, int32_t, num)                                               \
    X(margin_bottom, LV_STYLE_MARGIN_BOTTOM, int32_t, num)                                         \
    X(margin_left, LV_STYLE_MARGIN_LEFT, int32_t, num)                                             \
    X(margin_right, LV_STYLE_MARGIN_RIGHT, int32_t, num)                                           \
    X(bg_color, LV_STYLE_BG_COLOR, lv_color_t, color)                                              \
    X(bg_opa, LV_STYLE_BG_OPA, lv_opa_t, num)                                                      \
    X(bg_grad_dir, LV_STYLE_BG_GRAD_DIR, lv_grad_dir_t, num)                                       \
    X(bg_main_stop, LV_STYLE_BG_MAIN_STOP, int32_t, num)                                           \
    X(bg_grad_stop, LV_STYLE_BG_GRAD_STOP, int32_t, num)                                           \
    X(bg_grad_color, LV_STYLE_BG_GRAD_COLOR, lv_color_t, color)                                    \
    X(bg_main_opa, LV_STYLE_BG_MAIN_OPA, lv_opa_t, num)                                            \
    X(bg_grad_opa, LV_STYLE_BG_GRAD_OPA, lv_opa_t, num)                                            \
    X(base_dir, LV_STYLE_BASE_DIR, lv_base_dir_t, num)                                             \
    X(border_width, LV_STYLE_BORDER_WIDTH, int32_t, num)                                           \
    X(border_color, LV_STYLE_BORDER_COLOR, lv_color_t, color)                                      \
    X(border_opa, LV_STYLE_BORDER_OPA, lv_opa_t, num)                                              \
    X(border_side, LV_STYLE_BORDER_SIDE, lv_border_side_t, num)                                    \
    X(image_opa, LV_STYLE_IMAGE_OPA, lv_opa_t, num)                                                \
    X(image_recolor, LV_STYLE_IMAGE_RECOLOR, lv_color_t, color)                                    \
    X(image_recolor_opa, LV_STYLE_IMAGE_RECOLOR_OPA, lv_opa_t, num)                                \
    X(text_color, LV_STYLE_TEXT_COLOR, lv_color_t, color)                                          \
    X(text_opa, LV_STYLE_TEXT_OPA, lv_opa_t, num)                                                  \
    X(text_font, LV_STYLE_TEXT_FONT, const lv_font_t *, ptr)                                       \
    X(text_letter_space, LV_STYLE_TEXT_LETTER_SPACE, int32_t, num)                                 \
    X(text_line_space, LV_STYLE_TEXT_LINE_SPACE, int32_t, num)                                     \
    X(text_decor, LV_STYLE_TEXT_DECOR, lv_text_decor_t, num)                                       \
    X(text_align, LV_STYLE_TEXT_ALIGN, lv_text_align_t, num)                                       \
    X(opa, LV_STYLE_OPA, lv_opa_t, num)                                                            \
    X(anim_duration, LV_STYLE_ANIM_DURATION, uint32_t, num)                                        \
    X(blend_mode, LV_STYLE_BLEND_MODE, lv_blend_mode_t, num)                                       \
    X(translate_x, LV_STYLE_TRANSLATE_X, int32_t, num)                                             \
    X(translate_y, LV_STYLE_TRANSLATE_Y, int32_t, num)                                             \
    X(flex_flow, LV_STYLE_FLEX_FLOW, lv_flex_flow_t, num)                                          \
    X(flex_main_place, LV_STYLE_FLEX_MAIN_PLACE, lv_flex_align_t, num)                             \
    X(flex_cross_place, LV_STYLE_FLEX_CROSS_PLACE, lv_flex_align_t, num)                           \
    X(flex_track_place, LV_STYLE_FLEX_TRACK_PLACE, lv_flex_align_t, num)                           \
    X(flex_grow, LV_STYLE_FLEX_GROW, uint8_t, num)

/* Must run before any other call on a style; it frees nothing. */
void lv_style_init(lv_style_t * style);
/** Drop every property (the style can be reused). */
void lv_style_reset(lv_style_t * style);
/* Overwrites the entry if the property is present and otherwise appends, growing the array; it
   ignores LV_STYLE_PROP_INV and LV_STYLE_PROP_ANY. */
void lv_style_set_prop(lv_style_t * style, lv_style_prop_t prop, lv_style_value_t value);
/* value may be NULL to test presence only; the style is left untouched. */
lv_style_res_t lv_style_get_prop(const lv_style_t * style, lv_style_prop_t prop, lv_style_value_t * value);
/* Returns false if the property was absent; the last entry takes the removed one's place. */
bool lv_style_remove_prop(lv_style_t * style, lv_style_prop_t prop);
/* true after init, after reset, or after every entry has been removed. */
bool lv_style_is_empty(const lv_style_t * style);
/** Value a property has when no style sets it (width/height: 0, the class decides). */
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop);
/** true for the properties children inherit from their parent. */
bool lv_style_prop_is_inherited(lv_style_prop_t prop);
/** true if changing the property can move or resize objects. */
bool lv_style_prop_affects_layout(lv_style_prop_t prop);

/* For example X(width, LV_STYLE_WIDTH, int32_t, num) yields void lv_style_set_width(lv_style_t *
   style, int32_t value); lv_style.c defines the bodies from the same list. */
#define LV_STYLE_DECLARE_SETTER(name, id, type, field) void lv_style_set_##name(lv_style_t * style, type value);
LV_STYLE_PROP_LIST(LV_STYLE_DECLARE_SETTER)
#undef LV_STYLE_DECLARE_SETTER

void lv_style_set_size(lv_style_t * style, int32_t width, int32_t height);
/* Writes pad_left, pad_right, pad_top and pad_bottom as four separate entries. */
void lv_style_set_pad_all(lv_style_t * style, int32_t value);
void lv_style_set_pad_hor(lv_style_t * style, int32_t value);
void lv_style_set_pad_ver(lv_style_t * style, int32_t value);
/* Sets both pad_row and pad_column. */
void lv_style_set_pad_gap(lv_style_t * style, int32_t value);
/* Margin counterparts of the padding helpers, with the same entry counts. */
void lv_style_set_margin_all(lv_style_t * style, int32_t value);
void lv_style_set_margin_hor(lv_style_t * style, int32_t value);
void lv_style_set_margin_ver(lv_style_t * style, int32_t value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_STYLE_H */
