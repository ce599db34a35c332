/**
 * @file lv_style.c
 */
#include "lv_style.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"
#include "../font/lv_font.h"

/* Bit flags that prop_flags combines per property. */
#define F_INHERIT 0x01
#define F_LAYOUT 0x02

/* Properties not listed get 0, so they are neither inherited nor layout-affecting; text font,
   spacing, alignment and base direction carry both bits. */
static uint8_t prop_flags(lv_style_prop_t prop)
{
    switch(prop) {
        case LV_STYLE_TEXT_COLOR:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_TEXT_DECOR:
        case LV_STYLE_COLOR_FILTER_DSC:
        case LV_STYLE_COLOR_FILTER_OPA: return F_INHERIT;
        case LV_STYLE_TEXT_FONT:
        case LV_STYLE_TEXT_LETTER_SPACE:
        case LV_STYLE_TEXT_LINE_SPACE:
        case LV_STYLE_TEXT_ALIGN:
        case LV_STYLE_BASE_DIR: return F_INHERIT | F_LAYOUT;
        case LV_STYLE_WIDTH:
        case LV_STYLE_HEIGHT:
        case LV_STYLE_MIN_WIDTH:
        case LV_STYLE_MAX_WIDTH:
        case LV_STYLE_MIN_HEIGHT:
        case LV_STYLE_MAX_HEIGHT:
        case LV_STYLE_X:
        case LV_STYLE_Y:
        case LV_STYLE_ALIGN:
        case LV_STYLE_PAD_TOP:
        case LV_STYLE_PAD_BOTTOM:
        case LV_STYLE_PAD_LEFT:
        case LV_STYLE_PAD_RIGHT:
        case LV_STYLE_PAD_ROW:
        case LV_STYLE_PAD_COLUMN:
        case LV_STYLE_LAYOUT:
        case LV_STYLE_MARGIN_TOP:
        case LV_STYLE_MARGIN_BOTTOM:
        case LV_STYLE_MARGIN_LEFT:
        case LV_STYLE_MARGIN_RIGHT:
        case LV_STYLE_BORDER_WIDTH:
        case LV_STYLE_TRANSLATE_X:
        case LV_STYLE_TRANSLATE_Y:
        case LV_STYLE_FLEX_FLOW:
        case LV_STYLE_FLEX_MAIN_PLACE:
        case LV_STYLE_FLEX_CROSS_PLACE:
        case LV_STYLE_FLEX_TRACK_PLACE:
        case LV_STYLE_FLEX_GROW: return F_LAYOUT;
        default: return 0;
    }
}

bool lv_style_prop_is_inherited(lv_style_prop_t prop) { return (prop_flags(prop) & F_INHERIT) != 0; }
bool lv_style_prop_affects_layout(lv_style_prop_t prop) { return (prop_flags(prop) & F_LAYOUT) != 0; }

lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop)
{
    lv_style_value_t v;
    /* num is zeroed first, so unlisted properties, including width, height, radius and BG_OPA,
       default to 0. */
    v.num = 0;
    switch(prop) {
        case LV_STYLE_MAX_WIDTH:
        /* The maximum sizes default to the largest coordinate, so by default they limit nothing
           smaller. */
        case LV_STYLE_MAX_HEIGHT: v.num = LV_COORD_MAX; break;
        case LV_STYLE_BG_COLOR: v.color = lv_color_white(); break;
        case LV_STYLE_BG_GRAD_COLOR:
        case LV_STYLE_BORDER_COLOR:
        case LV_STYLE_IMAGE_RECOLOR:
        case LV_STYLE_TEXT_COLOR: v.color = lv_color_black(); break;
        case LV_STYLE_BG_GRAD_STOP:
        case LV_STYLE_BG_MAIN_OPA:
        case LV_STYLE_BG_GRAD_OPA:
        case LV_STYLE_BORDER_OPA:
        case LV_STYLE_IMAGE_OPA:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_OPA:
        /* 255 is LV_OPA_COVER; LV_STYLE_BG_OPA is not listed and stays 0, which is LV_OPA_TRANSP. */
        case LV_STYLE_OPA_LAYERED: v.num = 255; break;
        case LV_STYLE_BORDER_SIDE: v.num = LV_BORDER_SIDE_FULL; break;
        case LV_STYLE_TEXT_FONT: v.ptr = LV_FONT_DEFAULT; break;
        default: break;
    }
    return v;
}

/* Zeroing leaves entries NULL with count and capacity 0, the state lv_style_set_prop grows from;
   it frees nothing, so a filled style goes through lv_style_reset instead. */
void lv_style_init(lv_style_t * style) { lv_memzero(style, sizeof(*style)); }

void lv_style_reset(lv_style_t * style)
{
    /* Frees the array and then zeroes the struct, so no dangling pointer remains and the style can
       be filled again. */
    lv_free(style->entries);
    lv_style_init(style);
}

void lv_style_set_prop(lv_style_t * style, lv_style_prop_t prop, lv_style_value_t value)
{
    /* The two reserved ids are never stored. */
    if(prop == LV_STYLE_PROP_INV || prop == LV_STYLE_PROP_ANY) return;
    /* An existing entry is overwritten in place, so each property appears at most once. */
    for(uint16_t i = 0; i < style->prop_cnt; i++) {
        if(style->entries[i].prop == prop) {
            style->entries[i].value = value;
            return;
        }
    }
    if(style->prop_cnt == style->capacity) {
        /* Capacity doubles from 4: 4, 8, 16 and so on. */
        uint16_t cap = style->capacity ? (uint16_t)(style->capacity * 2) : 4;
        lv_style_entry_t * e = lv_realloc(style->entries, cap * sizeof(lv_style_entry_t));
        /* On allocation failure the style is left unchanged and the new value is dropped without
           notice. */
        if(e == NULL) return;
        style->entries = e;
        style->capacity = cap;
    }
    style->entries[style->prop_cnt].prop = prop;
    style->entries[style->prop_cnt].value = value;
    style->prop_cnt++;
}

lv_style_res_t lv_style_get_prop(const lv_style_t * style, lv_style_prop_t prop, lv_style_value_t * value)
{
    for(uint16_t i = 0; i < style->prop_cnt; i++) {
        if(style->entries[i].prop == prop) {
            /* value may be NULL to test presence only. */
            if(value) *value = style->entries[i].value;
            return LV_STYLE_RES_FOUND;
        }
    }
    return LV_STYLE_RES_NOT_FOUND;
}

bool lv_style_remove_prop(lv_style_t * style, lv_style_prop_t prop)
{
    for(uint16_t i = 0; i < style->prop_cnt; i++) {
        if(style->entries[i].prop == prop) {
            /* Moves the last entry into the hole, so removal takes constant time but entry order
               changes; the array keeps its capacity. */
            style->entries[i] = style->entries[style->prop_cnt - 1];
            style->prop_cnt--;
            return true;
        }
    }
    return false;
}

bool lv_style_is_empty(const lv_style_t * style) { return style->prop_cnt == 0; }

/* num is cleared before the narrower member is written, so storing a three-byte colour leaves the
   fourth byte of num zero. */
#define LV_STYLE_DEFINE_SETTER(name, id, type, field)                                              \
    void lv_style_set_##name(lv_style_t * style, type value)                                       \
    {                                                                                              \
        lv_style_value_t v;                                                                        \
        v.num = 0;                                                                                 \
        v.field = value;                                                                           \
        lv_style_set_prop(style, id, v);                                                           \
    }
/* Expands into one setter per list entry, e.g. lv_style_set_bg_color storing into .color under
   LV_STYLE_BG_COLOR. */
LV_STYLE_PROP_LIST(LV_STYLE_DEFINE_SETTER)

void lv_style_set_size(lv_style_t * style, int32_t width, int32_t height)
{
    /* Two separate entries, one per property. */
    lv_style_set_width(style, width);
    lv_style_set_height(style, height);
}
void lv_style_set_pad_all(lv_style_t * style, int32_t value)
{
    /* Adds four entries; on an empty style these fill the first array of capacity 4. */
    lv_style_set_pad_left(style, value);
    lv_style_set_pad_right(style, value);
    lv_style_set_pad_top(style, value);
    lv_style_set_pad_bottom(style, value);
}
void lv_style_set_pad_hor(lv_style_t * style, int32_t value)
{
    lv_style_set_pad_left(style, value);
    lv_style_set_pad_right(style, value);
}
void lv_style_set_pad_ver(lv_style_t * style, int32_t value)
{
    lv_style_set_pad_top(style, value);
    lv_style_set_pad_bottom(style, value);
}
void lv_style_set_pad_gap(lv_style_t * style, int32_t value)
{
    /* pad_row and then pad_column, each its own entry. */
    lv_style_set_pad_row(style, value);
    lv_style_set_pad_column(style, value);
}
void lv_style_set_margin_all(lv_style_t * style, int32_t value)
{
    /* Same as lv_style_set_pad_all but for the margins: four entries. */
    lv_style_set_margin_left(style, value);
    lv_style_set_margin_right(style, value);
    lv_style_set_margin_top(style, value);
    lv_style_set_margin_bottom(style, value);
}
void lv_style_set_margin_hor(lv_style_t * style, int32_t value)
{
    lv_style_set_margin_left(style, value);
    lv_style_set_margin_right(style, value);
}
void lv_style_set_margin_ver(lv_style_t * style, int32_t value)
{
    lv_style_set_margin_top(style, value);
    lv_style_set_margin_bottom(style, value);
}
