/*
 * Builds LVGL object trees for the graphics tests: an install screen spread over two displays,
 * whose labels and bars set_install_progress updates, and a scene of gradient, rounded,
 * translucent and faded fills. Helpers in the anonymous namespace make non-scrolling containers,
 * full-size flex columns, styled bars and solid rectangles, and make_dsc wraps the two byte arrays
 * as one-bit indexed image descriptors. build_install_screen must run first, because
 * set_install_progress only writes through the object pointers it returned.
 */
#include "scenes.h"

#include <initializer_list>

namespace gfx {
namespace {

// palette: entry 0 transparent, entry 1 opaque white; rows MSB first, 2 bytes a row
const uint8_t chip_data[] = {
    0x4C, 0x70, 0x47, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
    0x2A, 0x80, 0x7F, 0xC0, 0xC0, 0x60, 0x5F, 0x40, 0xDF, 0x60, 0x5F, 0x40,
    0xDF, 0x60, 0x5F, 0x40, 0xC0, 0x60, 0x7F, 0xC0, 0x2A, 0x80, 0x00, 0x00,
};
// Same layout as chip_data: eight palette bytes, then eight one-byte rows for the 8-pixel-wide
// icon, 16 bytes in all.
const uint8_t cross_data[] = {
    0x4C, 0x70, 0x47, 0x00, 0x18, 0x00, 0xED, 0xFF,
    0x82, 0x44, 0x28, 0x10, 0x28, 0x44, 0x82, 0x00,
};

// Sets only magic, format, size, stride and data; every other header field stays zero from the
// value initialisation. size covers the palette too, so the chip gets 8 + 12 × 2 = 32. Only the
// data pointer is stored, so the arrays must live as long as the descriptors.
lv_image_dsc_t make_dsc(uint32_t w, uint32_t h, uint32_t stride, const uint8_t* data, uint32_t size) {
    lv_image_dsc_t d{};
    d.header.magic = LV_IMAGE_HEADER_MAGIC;
    d.header.cf = LV_COLOR_FORMAT_I1;
    d.header.w = w;
    d.header.h = h;
    d.header.stride = stride;
    d.data_size = size;
    d.data = data;
    return d;
}

// Scrolling and its scrollbar are switched off, so overflowing children never shift the content.
lv_obj_t* plain(lv_obj_t* parent) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_remove_flag(o, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_scrollbar_mode(o, LV_SCROLLBAR_MODE_OFF);
    return o;
}

// Percent-sized, so it needs a parent of known size; children stack top-down, centred across, gap
// pixels apart.
lv_obj_t* column(lv_obj_t* parent, int32_t gap) {
    lv_obj_t* o = plain(parent);
    lv_obj_set_size(o, lv_pct(100), lv_pct(100));
    lv_obj_set_flex_flow(o, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(o, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
    lv_obj_set_style_pad_row(o, gap, 0);
    return o;
}

// The track and the indicator get separate colours and a 3 px radius each, and the indicator is
// fully opaque whatever track_opa is.
lv_obj_t* bar(lv_obj_t* parent, int32_t h, lv_color_t track, lv_opa_t track_opa, lv_color_t fill) {
    lv_obj_t* b = lv_bar_create(parent);
    lv_obj_set_size(b, lv_pct(100), h);
    lv_obj_set_style_bg_color(b, track, 0);
    lv_obj_set_style_bg_opa(b, track_opa, 0);
    lv_obj_set_style_radius(b, 3, 0);
    lv_obj_set_style_bg_color(b, fill, LV_PART_INDICATOR);
    lv_obj_set_style_bg_opa(b, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_radius(b, 3, LV_PART_INDICATOR);
    return b;
}

// Unlike plain, it leaves the scrollbar mode at its default.
lv_obj_t* rect(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_remove_flag(o, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_pos(o, x, y);
    lv_obj_set_size(o, w, h);
    lv_obj_set_style_bg_color(o, lv_color_hex(color), 0);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
    return o;
}

}  // namespace

// The 12-pixel-wide chip needs 2 bytes per one-bit row, and the 8-pixel cross exactly 1.
const lv_image_dsc_t icon_chip_12x12 = make_dsc(12, 12, 2, chip_data, sizeof(chip_data));
const lv_image_dsc_t icon_cross_8x8 = make_dsc(8, 8, 1, cross_data, sizeof(cross_data));

InstallScreen build_install_screen(lv_obj_t* back_scr, lv_obj_t* front_scr) {
    InstallScreen s;
    // The loop gives both screens 5 px text, so the back screen's switch to the 9 px font must
    // stay after it.
    for (lv_obj_t* scr : {back_scr, front_scr}) {
        lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
        lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
        lv_obj_set_style_text_color(scr, lv_color_white(), 0);
        lv_obj_set_style_text_font(scr, &lv_font_dorv_regular_5, 0);
    }
    lv_obj_set_style_text_font(back_scr, &lv_font_dorv_regular_9, 0);

    lv_obj_t* root = plain(back_scr);
    // 148 px minus the column's 4 px padding on each side leaves 140 px for the icon row, bar and
    // status line.
    lv_obj_set_size(root, 148, lv_pct(100));
    lv_obj_t* back = column(root, 6);
    lv_obj_set_style_pad_left(back, 4, 0);
    lv_obj_set_style_pad_right(back, 4, 0);
    lv_obj_t* row = plain(back);
    lv_obj_set_size(row, lv_pct(100), LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    lv_obj_set_style_pad_column(row, 5, 0);
    lv_obj_t* icon = lv_image_create(row);
    lv_image_set_src(icon, &icon_chip_12x12);
    lv_obj_t* heading = lv_label_create(row);
    lv_label_set_text(heading, "Installing");
    // Kept so set_install_progress can rewrite it; it stays empty until the first call.
    s.back_percent = lv_label_create(row);
    lv_label_set_text(s.back_percent, "");
    s.back_bar = bar(back, 8, lv_color_white(), LV_OPA_20, lv_color_white());
    // The full width lets long status text wrap inside the column instead of widening it.
    s.back_extras = lv_label_create(back);
    lv_obj_set_width(s.back_extras, lv_pct(100));
    lv_obj_set_style_text_font(s.back_extras, &lv_font_dorv_regular_7, 0);
    lv_obj_set_style_text_color(s.back_extras, lv_color_hex(0x777777), 0);
    lv_label_set_text(s.back_extras, "");

    lv_obj_t* front = column(front_scr, 2);
    // Not a flex container: the heading and percentage align to its left and right edges, so the
    // percentage stays flush right at any width.
    lv_obj_t* line = plain(front);
    lv_obj_set_size(line, lv_pct(100), LV_SIZE_CONTENT);
    lv_obj_t* fh = lv_label_create(line);
    lv_label_set_text(fh, "Installing");
    lv_obj_align(fh, LV_ALIGN_LEFT_MID, 0, 0);
    s.front_percent = lv_label_create(line);
    lv_label_set_text(s.front_percent, "");
    lv_obj_align(s.front_percent, LV_ALIGN_RIGHT_MID, 0, 0);
    s.front_bar = bar(front, 4, lv_color_hex(0x333333), LV_OPA_COVER, lv_color_hex(0x16A34A));
    lv_obj_set_style_bg_grad_color(s.front_bar, lv_color_hex(0x104224), LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(s.front_bar, lv_color_hex(0x104224), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(s.front_bar, lv_color_hex(0x16A34A), LV_PART_INDICATOR);
    // With the colour calls above, the indicator shades horizontally from 0x104224 to 0x16A34A.
    lv_obj_set_style_bg_grad_dir(s.front_bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    // Square corners on both parts replace the 3 px radius set by bar.
    lv_obj_set_style_radius(s.front_bar, 0, 0);
    lv_obj_set_style_radius(s.front_bar, 0, LV_PART_INDICATOR);
    return s;
}

// 42 shows as "(42%)" on the back label and "42%" on the front, and both bars jump there without
// animation; status reaches only the back screen.
void set_install_progress(const InstallScreen& s, unsigned percent, const char* status) {
    lv_label_set_text_fmt(s.back_percent, "(%u%%)", percent);
    lv_bar_set_value(s.back_bar, static_cast<int32_t>(percent), LV_ANIM_OFF);
    lv_label_set_text(s.back_extras, status);
    lv_label_set_text_fmt(s.front_percent, "%u%%", percent);
    lv_bar_set_value(s.front_bar, static_cast<int32_t>(percent), LV_ANIM_OFF);
}

void build_fills_scene(lv_obj_t* scr, bool small) {
    lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    lv_obj_set_style_text_color(scr, lv_color_white(), 0);
    // With s = 30 the shapes start at x 1, 33 and 65, 2 px apart; with s = 12 at 1, 15 and 29.
    const int32_t s = small ? 12 : 30;
    lv_obj_t* v = rect(scr, 1, 1, s, s, 0xFF0000);
    lv_obj_set_style_bg_grad_color(v, lv_color_hex(0x0000FF), 0);
    lv_obj_set_style_bg_grad_dir(v, LV_GRAD_DIR_VER, 0);
    lv_obj_t* h = rect(scr, s + 3, 1, s, s, 0xFFFFFF);
    lv_obj_set_style_bg_grad_color(h, lv_color_hex(0x00FF00), 0);
    lv_obj_set_style_bg_grad_dir(h, LV_GRAD_DIR_HOR, 0);
    // Stops use the 0–255 scale: white holds for the first quarter, blends to green by three
    // quarters, then green fills the rest.
    lv_obj_set_style_bg_main_stop(h, 64, 0);
    lv_obj_set_style_bg_grad_stop(h, 192, 0);
    lv_obj_set_style_radius(h, s / 4, 0);
    lv_obj_t* circle = rect(scr, 2 * s + 5, 1, s, s, 0xFFFF00);
    lv_obj_set_style_radius(circle, LV_RADIUS_CIRCLE, 0);
    // Offset by s/2 and s/3 to overlap the circle: with s = 30 it sits at (80, 11), 30 x 15, and
    // its 50 % fill lets the circle show through.
    lv_obj_t* half = rect(scr, 2 * s + 5 + s / 2, 1 + s / 3, s, s / 2, 0x00FFFF);
    lv_obj_set_style_bg_opa(half, LV_OPA_50, 0);
    lv_obj_set_style_radius(half, 3, 0);
    // opacity of a parent fades its children
    lv_obj_t* faded = rect(scr, small ? 58 : 3 * s + 20, small ? 1 : s + 5, small ? 12 : 40, small ? 12 : 40, 0xFFFFFF);
    // The box placed above is 12 x 12 at x 58 when small, else 40 x 40 at (110, 35).
    lv_obj_set_style_opa(faded, LV_OPA_50, 0);
    rect(faded, 2, 2, small ? 6 : 20, small ? 6 : 20, 0xFF0000);
    // Only the back display has room for this 100 px wide panel at y 35, whose vertical gradient
    // fades from full opacity to 30 %.
    if (!small) {
        lv_obj_t* big = rect(scr, 1, s + 5, 3 * s + 10, 40, 0x808080);
        lv_obj_set_style_radius(big, 12, 0);
        lv_obj_set_style_bg_grad_color(big, lv_color_hex(0x101010), 0);
        lv_obj_set_style_bg_grad_dir(big, LV_GRAD_DIR_VER, 0);
        lv_obj_set_style_bg_main_opa(big, LV_OPA_COVER, 0);
        lv_obj_set_style_bg_grad_opa(big, LV_OPA_30, 0);
    }
}

}  // namespace gfx
