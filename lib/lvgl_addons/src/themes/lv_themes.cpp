// Themes of the two displays. Each is a graphics-library theme followed by
// its styles, built once; the apply callback picks styles by the new
// object's exact class (a derived class does not get its base's rule).
//
// The module classes this firmware creates are recognised here; objects
// without styles of their own inherit text colour and font from their
// parents.
#include <lvgl_addons/lv_themes.h>

#include <font_registry/font_registry.h>
#include <gui/modules/anim_player.h>
#include <gui/modules/flex_layout.h>
#include <gui/modules/image.h>
#include <gui/modules/label.h>
#include <gui/modules/progress_bar.h>
#include <gui/widget.h>
#include <mivo/core.h>

#include <stdlib.h>
#include <string.h>

// Directory of the font files that both themes load through the font registry.
#define FONT_DIR "/ext/shared/fonts/"

namespace {

// Shorthand for lv_color_hex, taking a 0xRRGGBB value.
lv_color_t hex(uint32_t rgb) {
    return lv_color_hex(rgb);
}

// Every member is an lv_style_t. init_all treats them as one array starting at screen and counts
// them as sizeof ratio, so a member of another type would break that count.
struct BackThemeStyles {
    lv_style_t screen, normal, focused, disabled, inverted, transparent, scrollbar, menu, menu_item, menu_icon,
        menu_arrow, submenu_item, submenu_cursor, var_item, var_item_editor, dialog, dialog_text_main,
        dialog_text_sub, dialog_cursor, dialog_option, title_card_label, title_card_container, slider_view,
        slider_view_bar, slider_view_image, slider_view_text_container, progress_bar, progress_bar_fill,
        qr_code_card, status_view_icon, status_view_header, status_view_additional_text;
};

// base must stay the first member, because back_apply receives the lv_theme_t pointer and casts it
// back to BackTheme.
struct BackTheme {
    lv_theme_t base;
    BackThemeStyles styles;
};

// All members are lv_style_t for the same reason as in BackThemeStyles: front_build_styles
// initialises them as one array starting at screen.
struct FrontThemeStyles {
    lv_style_t screen, normal, focused, disabled, transparent, transparent_all, scrollbar, menu_item, menu_icon,
        menu_icon_animated, menu_sublabel, menu_arrow, submenu, submenu_cursor, dialog, dialog_text,
        var_item_editor, margin_right, title_card, slider_view_image, slider_view_text_container, progress_bar,
        progress_bar_fill, status_view_icon, status_view_header, status_view_additional_text;
};

// base must stay first so front_apply can cast the lv_theme_t pointer back to FrontTheme.
struct FrontTheme {
    lv_theme_t base;
    FrontThemeStyles styles;
};

// Initialises count consecutive styles starting at first. Callers pass a struct's first style and
// its member count.
void init_all(lv_style_t* first, size_t count) {
    for (size_t i = 0; i < count; ++i) lv_style_init(first + i);
}

// Argument order is left, right, top, bottom.
void set_pad(lv_style_t* s, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_style_set_pad_left(s, left);
    lv_style_set_pad_right(s, right);
    lv_style_set_pad_top(s, top);
    lv_style_set_pad_bottom(s, bottom);
}

// Makes the style a flex layout with the given flow and the given main, cross and track alignment.
void set_flex(lv_style_t* s, lv_flex_flow_t flow, lv_flex_align_t main, lv_flex_align_t cross,
              lv_flex_align_t track) {
    lv_style_set_layout(s, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(s, flow);
    lv_style_set_flex_main_place(s, main);
    lv_style_set_flex_cross_place(s, cross);
    lv_style_set_flex_track_place(s, track);
}

// Opens the font registry record. Neither theme constructor closes it.
FontRegistry* open_registry() {
    return static_cast<FontRegistry*>(mivo_record_open(RECORD_FONT_REGISTRY));
}

// ---- back ------------------------------------------------------------------------

void back_build_styles(BackThemeStyles* st, const lv_theme_t* th, FontRegistry* registry) {
    // Every style is initialised before any setter runs. Styles that get no properties below must
    // still be initialised before they are added to objects.
    init_all(&st->screen, sizeof(BackThemeStyles) / sizeof(lv_style_t));
    lv_style_set_bg_opa(&st->screen, LV_OPA_COVER);
    lv_style_set_bg_color(&st->screen, hex(0x000000));

    lv_style_set_text_opa(&st->normal, LV_OPA_COVER);
    lv_style_set_text_color(&st->normal, hex(0xAAAAAA));
    // Reads th->font_normal, so lv_theme_back_alloc must load the fonts before calling this.
    lv_style_set_text_font(&st->normal, th->font_normal);

    lv_style_set_text_opa(&st->focused, LV_OPA_COVER);
    lv_style_set_text_color(&st->focused, hex(0xFFFFFF));

    lv_style_set_text_opa(&st->disabled, LV_OPA_COVER);
    lv_style_set_text_color(&st->disabled, hex(0x444444));

    lv_style_set_bg_opa(&st->inverted, LV_OPA_COVER);
    lv_style_set_text_opa(&st->inverted, LV_OPA_COVER);
    lv_style_set_bg_color(&st->inverted, hex(0xFFFFFF));
    lv_style_set_text_color(&st->inverted, hex(0x000000));
    lv_style_set_image_recolor(&st->inverted, hex(0x000000));

    lv_style_set_bg_opa(&st->transparent, LV_OPA_TRANSP);
    // Clears background and text only. Unlike the front theme's transparent style, image opacity
    // is left alone.
    lv_style_set_text_opa(&st->transparent, LV_OPA_TRANSP);

    lv_style_set_bg_opa(&st->scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(&st->scrollbar, hex(0xFFFFFF));
    // A scrollbar width of 3 px is also the strip width that invalidate_scrollbar_strips in
    // lv_obj.c redraws when content changes.
    lv_style_set_width(&st->scrollbar, 3);

    lv_style_set_pad_left(&st->menu, 2);
    lv_style_set_pad_top(&st->menu, 2);
    lv_style_set_pad_right(&st->menu, 8);
    lv_style_set_pad_row(&st->menu, 2);

    // Paddings are left 3, right 3, top 2 and bottom 1, the same as submenu_item and var_item.
    set_pad(&st->menu_item, 3, 3, 2, 1);
    lv_style_set_radius(&st->menu_item, 4);
    lv_style_set_flex_cross_place(&st->menu_item, LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_right(&st->menu_icon, 6);
    lv_style_set_image_recolor(&st->menu_icon, hex(0xAAAAAA));
    lv_style_set_image_recolor_opa(&st->menu_icon, LV_OPA_COVER);

    lv_style_set_pad_left(&st->menu_arrow, 1);
    lv_style_set_text_font(&st->menu_arrow, th->font_normal);

    set_pad(&st->submenu_item, 3, 3, 2, 1);
    lv_style_set_pad_column(&st->submenu_item, 3);
    lv_style_set_radius(&st->submenu_item, 4);

    lv_style_set_width(&st->submenu_cursor, 0);
    lv_style_set_margin_right(&st->submenu_cursor, -3);

    set_pad(&st->var_item, 3, 3, 2, 1);
    lv_style_set_pad_column(&st->var_item, 3);
    lv_style_set_radius(&st->var_item, 4);

    lv_style_set_pad_column(&st->var_item_editor, 4);
    // The negative margins of 3, 3, 2 and 1 equal var_item's paddings on the left, right, top and
    // bottom.
    lv_style_set_margin_left(&st->var_item_editor, -3);
    lv_style_set_margin_right(&st->var_item_editor, -3);
    lv_style_set_margin_top(&st->var_item_editor, -2);
    lv_style_set_margin_bottom(&st->var_item_editor, -1);

    set_flex(&st->dialog, LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_style_set_pad_left(&st->dialog, 2);
    lv_style_set_pad_top(&st->dialog, 2);
    lv_style_set_pad_right(&st->dialog, 2);
    lv_style_set_pad_row(&st->dialog, 2);

    // One font handle is loaded once and shared by both dialog text styles.
    const lv_font_t* font_7 = font_registry_load_font(registry, FONT_DIR "dorv_regular_7.font");
    lv_style_set_flex_grow(&st->dialog_text_main, 1);
    lv_style_set_text_font(&st->dialog_text_main, font_7);
    // Sub text does not grow and is capped at 60% of its parent's width. Main text, with flex grow
    // 1, takes the rest of the line.
    lv_style_set_flex_grow(&st->dialog_text_sub, 0);
    lv_style_set_max_width(&st->dialog_text_sub, LV_PCT(60));
    lv_style_set_text_font(&st->dialog_text_sub, font_7);

    lv_style_set_width(&st->dialog_cursor, LV_SIZE_CONTENT);
    lv_style_set_margin_right(&st->dialog_cursor, 0);
    lv_style_set_width(&st->dialog_option, LV_PCT(100));

    lv_style_set_text_color(&st->title_card_label, hex(0xFFFFFF));
    // This font handle is kept only in this style.
    lv_style_set_text_font(&st->title_card_label, font_registry_load_font(registry, FONT_DIR "dorv_regular_14.font"));
    set_flex(&st->title_card_container, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER,
             LV_FLEX_ALIGN_START);
    lv_style_set_pad_column(&st->title_card_container, 6);

    lv_style_set_margin_right(&st->slider_view, 4);
    lv_style_set_pad_row(&st->slider_view, 6);
    // COLUMN_REVERSE stacks the children bottom-up, so the first child added is placed lowest.
    set_flex(&st->slider_view, LV_FLEX_FLOW_COLUMN_REVERSE, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER,
             LV_FLEX_ALIGN_START);
    lv_style_set_margin_left(&st->slider_view_bar, 4);
    lv_style_set_margin_right(&st->slider_view_bar, 4);
    // The negative top margin pulls the bar 2 px toward the item before it.
    lv_style_set_margin_top(&st->slider_view_bar, -2);
    lv_style_set_radius(&st->slider_view_bar, 4);
    lv_style_set_height(&st->slider_view_bar, 12);
    lv_style_set_bg_opa(&st->slider_view_bar, LV_OPA_COVER);
    lv_style_set_bg_color(&st->slider_view_bar, hex(0x444444));
    lv_style_set_image_recolor(&st->slider_view_image, hex(0xFFFFFF));
    lv_style_set_image_recolor_opa(&st->slider_view_image, LV_OPA_COVER);
    lv_style_set_pad_column(&st->slider_view_text_container, 3);
    lv_style_set_text_font(&st->slider_view_text_container, th->font_normal);

    // Background opacity is 51 of 255 (20%). The radius of 3 matches the fill style.
    lv_style_set_bg_opa(&st->progress_bar, 51);
    lv_style_set_radius(&st->progress_bar, 3);
    lv_style_set_bg_opa(&st->progress_bar_fill, LV_OPA_COVER);
    lv_style_set_bg_color(&st->progress_bar_fill, hex(0xFFFFFF));
    lv_style_set_radius(&st->progress_bar_fill, 3);

    lv_style_set_radius(&st->qr_code_card, 4);
    lv_style_set_pad_all(&st->qr_code_card, 4);
    lv_style_set_bg_opa(&st->qr_code_card, LV_OPA_COVER);
    lv_style_set_bg_color(&st->qr_code_card, hex(0xFFFFFF));

    lv_style_set_align(&st->status_view_icon, LV_ALIGN_CENTER);
    // With centre alignment the icon sits 15 px above the centre, the header 12 px below it and
    // the extra text 15 px below it.
    lv_style_set_y(&st->status_view_icon, -15);
    lv_style_set_align(&st->status_view_header, LV_ALIGN_CENTER);
    lv_style_set_y(&st->status_view_header, 12);
    lv_style_set_text_color(&st->status_view_header, hex(0xFFFFFF));
    lv_style_set_text_align(&st->status_view_header, LV_TEXT_ALIGN_CENTER);
    lv_style_set_align(&st->status_view_additional_text, LV_ALIGN_CENTER);
    lv_style_set_y(&st->status_view_additional_text, 15);
    lv_style_set_text_color(&st->status_view_additional_text, hex(0xAAAAAA));
}

void back_apply(lv_theme_t* th, lv_obj_t* obj) {
    // This cast is valid only for themes from lv_theme_back_alloc, where base is the first member.
    BackThemeStyles* st = &reinterpret_cast<BackTheme*>(th)->styles;
    // When a class is marked theme_inheritable, lv_theme_apply calls this once per base class,
    // with class_p temporarily set to that base, so a base's rule below can match too.
    const lv_obj_class_t* cls = lv_obj_get_class(obj);
    // An object without a parent is a screen and gets the screen style, whatever its class.
    if (lv_obj_get_parent(obj) == nullptr) {
        lv_obj_add_style(obj, &st->screen, 0);
        lv_obj_add_style(obj, &st->scrollbar, LV_PART_SCROLLBAR);
    } else if (cls == &lv_obj_class) {
        lv_obj_add_style(obj, &st->normal, 0);
        lv_obj_add_style(obj, &st->scrollbar, LV_PART_SCROLLBAR);
    } else if (cls == &lv_bar_class) {
        lv_obj_add_style(obj, &st->normal, 0);
        // The bar's main part takes the normal style and its indicator the focused text colour.
        lv_obj_add_style(obj, &st->focused, LV_PART_INDICATOR);
    } else if (cls == &widget_lvgl_class) {
        lv_obj_add_style(obj, &st->normal, 0);
        lv_obj_add_style(obj, &st->scrollbar, LV_PART_SCROLLBAR);
    } else if (cls == &label_lvgl_class) {
        // Labels get the focused style on their main part, not normal.
        lv_obj_add_style(obj, &st->focused, 0);
        lv_obj_add_style(obj, &st->scrollbar, LV_PART_SCROLLBAR);
    } else if (cls == &progress_bar_lvgl_class) {
        lv_obj_add_style(obj, &st->progress_bar, 0);
    } else if (cls == &progress_bar_fill_lvgl_class) {
        lv_obj_add_style(obj, &st->progress_bar_fill, 0);
    }
}

// ---- front ---------------------------------------------------------------------------

void front_build_styles(FrontThemeStyles* st, const lv_theme_t* th) {
    // Same array initialisation as the back theme, so every FrontThemeStyles member must stay an
    // lv_style_t.
    init_all(&st->screen, sizeof(FrontThemeStyles) / sizeof(lv_style_t));
    lv_style_set_bg_opa(&st->screen, LV_OPA_COVER);
    lv_style_set_bg_color(&st->screen, hex(0x000000));

    lv_style_set_text_opa(&st->normal, LV_OPA_COVER);
    lv_style_set_text_color(&st->normal, hex(0x666666));
    lv_style_set_text_font(&st->normal, th->font_normal);

    lv_style_set_text_opa(&st->focused, LV_OPA_COVER);
    lv_style_set_text_color(&st->focused, hex(0xFFFFFF));

    // Text and images at 127 of 255, about half opacity. Colours are left unchanged.
    lv_style_set_text_opa(&st->disabled, 127);
    lv_style_set_image_opa(&st->disabled, 127);

    lv_style_set_bg_opa(&st->transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&st->transparent, LV_OPA_TRANSP);
    lv_style_set_image_opa(&st->transparent, LV_OPA_TRANSP);
    // transparent_all sets the object-wide opa, which lv_obj.c reads through
    // lv_obj_get_style_opa_recursive when drawing. transparent clears only background, text and
    // image.
    lv_style_set_opa(&st->transparent_all, LV_OPA_TRANSP);

    lv_style_set_bg_opa(&st->scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(&st->scrollbar, hex(0xFFFFFF));
    // Zero width makes invalidate_scrollbar_strips in lv_obj.c return early, so no scrollbar
    // strips are invalidated on this display.
    lv_style_set_width(&st->scrollbar, 0);

    set_pad(&st->menu_item, 0, 0, 0, 0);
    lv_style_set_image_opa(&st->menu_icon, LV_OPA_COVER);
    lv_style_set_opa(&st->menu_icon_animated, LV_OPA_COVER);
    lv_style_set_max_width(&st->menu_sublabel, 26);
    lv_style_set_pad_left(&st->menu_arrow, 1);
    lv_style_set_pad_row(&st->submenu, 1);
    lv_style_set_pad_left(&st->submenu_cursor, 2);
    lv_style_set_pad_right(&st->submenu_cursor, 1);
    // SPACE_BETWEEN puts the first and last children at the two ends of the row, centred
    // vertically.
    set_flex(&st->dialog, LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_BETWEEN, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_style_set_pad_top(&st->dialog_text, 0);
    lv_style_set_pad_bottom(&st->dialog_text, 0);
    // Dialog text takes 60% of the row, with its top and bottom padding zeroed.
    lv_style_set_width(&st->dialog_text, LV_PCT(60));
    lv_style_set_pad_column(&st->var_item_editor, 2);
    lv_style_set_pad_left(&st->var_item_editor, 2);
    lv_style_set_margin_right(&st->margin_right, 2);
    lv_style_set_pad_column(&st->title_card, 2);
    // Uses the theme's large font, which lv_theme_front_alloc loads from the registry.
    lv_style_set_text_font(&st->title_card, th->font_large);
    lv_style_set_align(&st->slider_view_image, LV_ALIGN_LEFT_MID);
    // The image sits on the left edge moved 1 px right, and the text container sits on the right
    // edge moved 1 px left.
    lv_style_set_translate_x(&st->slider_view_image, 1);
    lv_style_set_pad_column(&st->slider_view_text_container, 3);
    lv_style_set_align(&st->slider_view_text_container, LV_ALIGN_RIGHT_MID);
    lv_style_set_translate_x(&st->slider_view_text_container, -1);
    lv_style_set_text_font(&st->slider_view_text_container, th->font_large);

    lv_style_set_bg_opa(&st->progress_bar, LV_OPA_COVER);
    lv_style_set_bg_color(&st->progress_bar, hex(0x333333));
    lv_style_set_bg_opa(&st->progress_bar_fill, LV_OPA_COVER);
    // Horizontal gradient from bg_color to bg_grad_color. lv_obj_init_draw_rect_dsc reads the
    // gradient colour only when the gradient direction is not NONE.
    lv_style_set_bg_color(&st->progress_bar_fill, hex(0x104224));
    lv_style_set_bg_grad_color(&st->progress_bar_fill, hex(0x16A34A));
    lv_style_set_bg_grad_dir(&st->progress_bar_fill, LV_GRAD_DIR_HOR);

    lv_style_set_align(&st->status_view_icon, LV_ALIGN_LEFT_MID);
    lv_style_set_align(&st->status_view_header, LV_ALIGN_LEFT_MID);
    // Header and extra text start 10 px in from the parent's left edge and are centred vertically.
    // The icon is at x 0.
    lv_style_set_x(&st->status_view_header, 10);
    lv_style_set_text_color(&st->status_view_header, hex(0xFFFFFF));
    lv_style_set_align(&st->status_view_additional_text, LV_ALIGN_LEFT_MID);
    lv_style_set_x(&st->status_view_additional_text, 10);
    lv_style_set_text_color(&st->status_view_additional_text, hex(0x666666));
}

void front_apply(lv_theme_t* th, lv_obj_t* obj) {
    FrontThemeStyles* st = &reinterpret_cast<FrontTheme*>(th)->styles;
    const lv_obj_class_t* cls = lv_obj_get_class(obj);
    if (lv_obj_get_parent(obj) == nullptr) {
        lv_obj_add_style(obj, &st->screen, 0);
        lv_obj_add_style(obj, &st->scrollbar, LV_PART_SCROLLBAR);
    } else if (cls == &lv_obj_class) {
        lv_obj_add_style(obj, &st->normal, 0);
        lv_obj_add_style(obj, &st->scrollbar, LV_PART_SCROLLBAR);
    } else if (cls == &lv_bar_class) {
        lv_obj_add_style(obj, &st->normal, 0);
        lv_obj_add_style(obj, &st->focused, LV_PART_INDICATOR);
    } else if (cls == &widget_lvgl_class) {
        // Unlike the back theme, widgets and labels get no scrollbar style here.
        lv_obj_add_style(obj, &st->normal, 0);
    } else if (cls == &label_lvgl_class) {
        lv_obj_add_style(obj, &st->focused, 0);
    } else if (cls == &progress_bar_lvgl_class) {
        lv_obj_add_style(obj, &st->progress_bar, 0);
    } else if (cls == &progress_bar_fill_lvgl_class) {
        lv_obj_add_style(obj, &st->progress_bar_fill, 0);
    }
}

}  // namespace

extern "C" {

lv_theme_t* lv_theme_back_alloc(lv_display_t* display) {
    // calloc leaves base.parent NULL, so apply_theme_chain in lv_obj.c runs only this theme's
    // apply_cb.
    BackTheme* theme = static_cast<BackTheme*>(calloc(1, sizeof(BackTheme)));
    FontRegistry* registry = open_registry();
    theme->base.font_small = font_registry_load_font(registry, FONT_DIR "dorv_regular_5.font");
    // The fonts are set before back_build_styles runs, because it copies font_normal into several
    // styles.
    theme->base.font_normal = font_registry_load_font(registry, FONT_DIR "dorv_regular_9.font");
    theme->base.font_large = font_registry_load_font(registry, FONT_DIR "dorv_bold_10.font");
    theme->base.disp = display;
    theme->base.apply_cb = back_apply;
    // Styles are built last, once the fonts and apply_cb are in place.
    back_build_styles(&theme->styles, &theme->base, registry);
    return &theme->base;
}

lv_theme_t* lv_theme_front_alloc(lv_display_t* display) {
    FrontTheme* theme = static_cast<FrontTheme*>(calloc(1, sizeof(FrontTheme)));
    FontRegistry* registry = open_registry();
    // Small and normal share one compiled-in font. Only the large font comes from a registry file.
    theme->base.font_small = &lv_font_dorv_regular_5;
    theme->base.font_normal = &lv_font_dorv_regular_5;
    theme->base.font_large = font_registry_load_font(registry, FONT_DIR "dorv_regular_7.font");
    theme->base.disp = display;
    theme->base.apply_cb = front_apply;
    // Takes no registry: every font it uses is read from the theme.
    front_build_styles(&theme->styles, &theme->base);
    return &theme->base;
}

}  // extern "C"
