/**
 * @file lv_theme.c
 */
#include "lv_theme.h"
#include "../core/lv_obj.h"
#include "../display/lv_display.h"
#include "../font/lv_font.h"

lv_theme_t * lv_theme_get_from_obj(lv_obj_t * obj)
{
    lv_display_t * disp = obj ? lv_obj_get_display(obj) : lv_display_get_default();
    return disp ? lv_display_get_theme(disp) : NULL;
}

/* The walk starts at parent itself and follows parent links. With B as A's parent, setting A as
   B's parent finds B on the second step and returns. Setting a theme as its own parent stops on
   the first step. */
void lv_theme_set_parent(lv_theme_t * new_theme, lv_theme_t * parent)
{
    /* a theme can never be its own ancestor: that would recurse forever on apply */
    for(lv_theme_t * t = parent; t; t = t->parent) {
        /* A rejected link returns without any report and leaves new_theme->parent as it was. */
        if(t == new_theme) return;
    }
    new_theme->parent = parent;
}

void lv_theme_set_apply_cb(lv_theme_t * theme, lv_theme_apply_cb_t apply_cb) { theme->apply_cb = apply_cb; }

/* LV_FONT_DEFAULT is used both when there is no theme and when the theme leaves this font NULL;
   the normal and large getters do the same. */
const lv_font_t * lv_theme_get_font_small(lv_obj_t * obj)
{
    lv_theme_t * th = lv_theme_get_from_obj(obj);
    return th && th->font_small ? th->font_small : LV_FONT_DEFAULT;
}

const lv_font_t * lv_theme_get_font_normal(lv_obj_t * obj)
{
    lv_theme_t * th = lv_theme_get_from_obj(obj);
    return th && th->font_normal ? th->font_normal : LV_FONT_DEFAULT;
}

const lv_font_t * lv_theme_get_font_large(lv_obj_t * obj)
{
    lv_theme_t * th = lv_theme_get_from_obj(obj);
    return th && th->font_large ? th->font_large : LV_FONT_DEFAULT;
}

/* Unlike the fonts, a theme's color is returned as stored; the fixed fallback is used only when
   there is no theme at all. */
lv_color_t lv_theme_get_color_primary(lv_obj_t * obj)
{
    lv_theme_t * th = lv_theme_get_from_obj(obj);
    return th ? th->color_primary : lv_color_hex(0x2196F3);
}

lv_color_t lv_theme_get_color_secondary(lv_obj_t * obj)
{
    lv_theme_t * th = lv_theme_get_from_obj(obj);
    return th ? th->color_secondary : lv_color_hex(0x607D8B);
}
