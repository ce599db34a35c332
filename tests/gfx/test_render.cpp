// Golden-image tests: small scenes rendered on a 160 x 80 L8 display and a
// 72 x 16 RGB888 display must equal the committed PNGs in tests/gfx/golden.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "gfx_harness.h"
#include "scenes.h"

namespace {

// back is a 160 x 80 L8 display and front a 72 x 16 RGB888 one. lib is declared first, so it
// outlives both.
struct Render : ::testing::Test {
    gfx::LibScope lib;
    gfx::TestDisplay back, front;
    void SetUp() override {
        back.create(160, 80, LV_COLOR_FORMAT_L8);
        front.create(72, 16, LV_COLOR_FORMAT_RGB888);
    }
    static void black_screen(lv_obj_t* scr) {
        lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
        lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
        lv_obj_set_style_text_color(scr, lv_color_white(), 0);
    }
};

TEST_F(Render, InstallScreenOnBothDisplays) {
    // One call builds both screens. Each display must be refreshed before it is compared with its
    // golden.
    gfx::InstallScreen s = gfx::build_install_screen(back.screen(), front.screen());
    gfx::set_install_progress(s, 34, "Writing firmware");
    back.refresh();
    front.refresh();
    EXPECT_GOLDEN(back, "install_back");
    EXPECT_GOLDEN(front, "install_front");
}

}  // namespace

namespace {

// With the scrollable flag cleared, a box whose children overflow does not scroll. The scrollbar
// test adds the flag back.
lv_obj_t* rect(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_remove_flag(o, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_pos(o, x, y);
    lv_obj_set_size(o, w, h);
    lv_obj_set_style_bg_color(o, lv_color_hex(color), 0);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
    return o;
}

lv_obj_t* label_at(lv_obj_t* parent, int32_t x, int32_t y, const char* text) {
    lv_obj_t* l = lv_label_create(parent);
    lv_obj_set_pos(l, x, y);
    lv_label_set_text(l, text);
    return l;
}

// Three boxes, 10, 20 and 14 px wide, with 4-px gaps take 52 of the row's 150 px. The main
// alignment decides where the spare width goes. Centring on the cross axis puts the heights 5, 7
// and 9 on one centre line. Flex layout replaces the 0, 0 positions.
lv_obj_t* flex_row(lv_obj_t* parent, int32_t y, lv_flex_align_t main) {
    lv_obj_t* row = rect(parent, 4, y, 150, 11, 0x202020);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, main, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(row, 4, 0);
    const uint32_t shades[] = {0x606060, 0xA0A0A0, 0xFFFFFF};
    const int32_t widths[] = {10, 20, 14};
    for (int i = 0; i < 3; ++i) {
        lv_obj_t* it = rect(row, 0, 0, widths[i], 5 + 2 * i, shades[i]);
        LV_UNUSED(it);
    }
    return row;
}

// A font whose every glyph is a 6 x 7 diagonal ramp of coverage, quantised to
// `bpp` bits as a font of that depth would deliver it (expanded to A8).
struct RampFont {
    // font must stay the first member, because ramp_bitmap casts the resolved font pointer back to
    // a RampFont to read bpp.
    lv_font_t font{};
    uint8_t bpp;
};

// A space advances 4 px and has no box. Every other letter is a 6 x 7 A8 box at x offset 1 with an
// 8-px advance, so "AAAA" spans 32 px. The next-letter argument is ignored, so there is no
// kerning.
bool ramp_dsc(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t) {
    if (letter == ' ') {
        *dsc = {};
        dsc->adv_w = 4;
        dsc->resolved_font = font;
        return true;
    }
    *dsc = {};
    dsc->resolved_font = font;
    dsc->adv_w = 8;
    dsc->box_w = 6;
    dsc->box_h = 7;
    dsc->ofs_x = 1;
    dsc->ofs_y = 0;
    dsc->format = LV_FONT_GLYPH_FORMAT_A8;
    return true;
}

// Coverage rises with x + y, from 0 at the top left to 255 at x + y = 11. It is cut to bpp bits
// and then stretched back to 0..255. With bpp 2 and x + y = 5: v = 1275 / 11 = 115, q = 115 >> 6 =
// 1, and the byte is 255 / 3 = 85. Rows are written at the buffer's stride.
const void* ramp_bitmap(lv_font_glyph_dsc_t* dsc, lv_draw_buf_t* buf) {
    const auto* rf = reinterpret_cast<const RampFont*>(dsc->resolved_font);
    const uint32_t levels = (1u << rf->bpp) - 1;
    for (int y = 0; y < dsc->box_h; ++y) {
        for (int x = 0; x < dsc->box_w; ++x) {
            uint32_t v = static_cast<uint32_t>((x + y) * 255 / 11);
            uint32_t q = v >> (8 - rf->bpp);
            buf->data[y * buf->header.stride + x] = static_cast<uint8_t>(q * 255 / levels);
        }
    }
    return buf;
}

// Every other font field stays zero. Labels keep a pointer to font, so the RampFont must live
// while they are drawn.
RampFont make_ramp_font(uint8_t bpp) {
    RampFont f;
    f.bpp = bpp;
    f.font.get_glyph_dsc = ramp_dsc;
    f.font.get_glyph_bitmap = ramp_bitmap;
    f.font.line_height = 9;
    f.font.base_line = 1;
    return f;
}

}  // namespace

// Five 70-px labels stack with 3 px between them, each below the measured height of the one above,
// so a wrapped label pushes the rest down. The dot label is held to one 9-px line. Only the plain
// scroll label gets a 2-s animation.
TEST_F(Render, LabelLongModesAndAlignment) {
    lv_obj_t* scr = back.screen();
    black_screen(scr);
    const char* text = "The quick brown fox jumps";
    const lv_label_long_mode_t modes[] = {LV_LABEL_LONG_WRAP, LV_LABEL_LONG_DOT, LV_LABEL_LONG_SCROLL,
                                          LV_LABEL_LONG_SCROLL_CIRCULAR, LV_LABEL_LONG_CLIP};
    lv_obj_t* labels[5];
    int32_t y = 1;
    for (int i = 0; i < 5; ++i) {
        lv_obj_t* l = label_at(scr, 2, y, text);
        lv_obj_set_style_bg_color(l, lv_color_hex(0x303030), 0);
        lv_obj_set_style_bg_opa(l, LV_OPA_COVER, 0);
        lv_label_set_long_mode(l, modes[i]);
        lv_obj_set_width(l, 70);
        if (modes[i] == LV_LABEL_LONG_DOT) lv_obj_set_height(l, 9);
        if (modes[i] == LV_LABEL_LONG_SCROLL) lv_obj_set_style_anim_duration(l, 2000, 0);
        lv_obj_update_layout(l);
        labels[i] = l;
        y += lv_obj_get_height(l) + 3;
    }
    const lv_text_align_t aligns[] = {LV_TEXT_ALIGN_LEFT, LV_TEXT_ALIGN_CENTER, LV_TEXT_ALIGN_RIGHT};
    for (int i = 0; i < 3; ++i) {
        lv_obj_t* l = label_at(scr, 80, 1 + 12 * i, "Aligned");
        lv_obj_set_width(l, 76);
        lv_obj_set_style_bg_color(l, lv_color_hex(0x303030), 0);
        lv_obj_set_style_bg_opa(l, LV_OPA_COVER, 0);
        lv_obj_set_style_text_align(l, aligns[i], 0);
    }
    back.refresh();
    EXPECT_GOLDEN(back, "label_modes_t0");
    // scrolling labels move with time; the others do not
    gfx::advance(700);
    lv_timer_handler();
    // The casts read each label's internal horizontal offset. A negative value means the text has
    // moved left.
    auto* scroll = reinterpret_cast<lv_label_t*>(labels[2]);
    auto* circ = reinterpret_cast<lv_label_t*>(labels[3]);
    EXPECT_LT(scroll->offset.x, 0);
    EXPECT_LT(circ->offset.x, scroll->offset.x) << "default speed 40 px/s beats a 2 s pass here";
    EXPECT_EQ(reinterpret_cast<lv_label_t*>(labels[4])->offset.x, 0);
    EXPECT_GOLDEN(back, "label_modes_t700");
}

TEST_F(Render, FlexMainPlacesAndCrossCentre) {
    lv_obj_t* scr = back.screen();
    black_screen(scr);
    const lv_flex_align_t places[] = {LV_FLEX_ALIGN_START,        LV_FLEX_ALIGN_END,          LV_FLEX_ALIGN_CENTER,
                                      LV_FLEX_ALIGN_SPACE_EVENLY, LV_FLEX_ALIGN_SPACE_AROUND, LV_FLEX_ALIGN_SPACE_BETWEEN};
    for (int i = 0; i < 6; ++i) flex_row(scr, 2 + 13 * i, places[i]);
    back.refresh();
    EXPECT_GOLDEN(back, "flex_rows");
}

TEST_F(Render, FlexColumnsWrapAndGrow) {
    lv_obj_t* scr = back.screen();
    black_screen(scr);
    const lv_flex_align_t cross[] = {LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_END};
    for (int i = 0; i < 3; ++i) {
        // The three columns differ only in cross alignment (start, centre, end). The third stacks
        // in reverse, so its first box sits at the bottom.
        lv_obj_t* col = rect(scr, 2 + 27 * i, 2, 25, 76, 0x202020);
        lv_obj_set_flex_flow(col, i == 2 ? LV_FLEX_FLOW_COLUMN_REVERSE : LV_FLEX_FLOW_COLUMN);
        lv_obj_set_flex_align(col, LV_FLEX_ALIGN_START, cross[i], LV_FLEX_ALIGN_START);
        lv_obj_set_style_pad_row(col, 3, 0);
        lv_obj_set_style_pad_all(col, 2, 0);
        for (int k = 0; k < 4; ++k) rect(col, 0, 0, 6 + 4 * k, 8 + k, 0x505050 + 0x303030 * k);
    }
    lv_obj_t* wrap = rect(scr, 86, 2, 72, 40, 0x202020);
    lv_obj_set_flex_flow(wrap, LV_FLEX_FLOW_ROW_WRAP);
    // Seven boxes of 12, 15 and 18 px wrap into several rows. The third alignment argument spreads
    // those rows evenly down the 40-px height.
    lv_obj_set_flex_align(wrap, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_SPACE_EVENLY);
    lv_obj_set_style_pad_gap(wrap, 3, 0);
    for (int k = 0; k < 7; ++k) rect(wrap, 0, 0, 12 + 3 * (k % 3), 7, 0x707070 + 0x101010 * k);
    // With no border, 68 px lie inside the 2-px padding. Taking away the 10-px box and two 2-px
    // gaps leaves 54 px, which the grow factors 1 and 2 split into 18 and 36 px.
    lv_obj_t* grow = rect(scr, 86, 46, 72, 14, 0x202020);
    lv_obj_set_flex_flow(grow, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_gap(grow, 2, 0);
    lv_obj_set_style_pad_all(grow, 2, 0);
    rect(grow, 0, 0, 10, 10, 0xFFFFFF);
    lv_obj_set_flex_grow(rect(grow, 0, 0, 1, 10, 0x808080), 1);
    lv_obj_set_flex_grow(rect(grow, 0, 0, 1, 10, 0xC0C0C0), 2);
    back.refresh();
    EXPECT_GOLDEN(back, "flex_columns_wrap_grow");
}

TEST_F(Render, ContentSizing) {
    lv_obj_t* scr = back.screen();
    black_screen(scr);
    // outer is sized by its label and inner. hidden is left out, so its 120-px width must not
    // widen outer. inner reaches 34 + 10 by 8 + 10, that is 44 x 18, plus its padding. right takes
    // its width from the label and 6-px side padding, while its height stays 40.
    lv_obj_t* outer = rect(scr, 4, 4, LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0x404040);
    lv_obj_set_style_pad_all(outer, 4, 0);
    lv_obj_set_flex_flow(outer, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(outer, 2, 0);
    lv_obj_t* tag = lv_label_create(outer);
    lv_label_set_text(tag, "Sized to content");
    lv_obj_t* inner = rect(outer, 0, 0, LV_SIZE_CONTENT, LV_SIZE_CONTENT, 0x808080);
    lv_obj_set_style_pad_all(inner, 2, 0);
    rect(inner, 0, 0, 30, 6, 0xFFFFFF);
    rect(inner, 34, 8, 10, 10, 0xC0C0C0);
    lv_obj_t* hidden = rect(outer, 0, 0, 120, 20, 0xFFFFFF);
    lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    lv_obj_t* right = rect(scr, 100, 4, LV_SIZE_CONTENT, 40, 0x606060);
    lv_obj_set_style_pad_hor(right, 6, 0);
    lv_obj_t* centred = label_at(right, 0, 0, "mid");
    lv_obj_align(centred, LV_ALIGN_LEFT_MID, 0, 0);
    back.refresh();
    EXPECT_GOLDEN(back, "content_sizing");
}

// Each value is drawn twice: back gets a rounded 140 x 10 bar with a 20 % white track, and front
// gets a 68 x 4 bar with a grey track and a horizontal gradient indicator.
TEST_F(Render, BarsAtZeroThirtyFourAndHundredPercent) {
    const int32_t values[] = {0, 34, 100};
    lv_obj_t* bscr = back.screen();
    lv_obj_t* fscr = front.screen();
    black_screen(bscr);
    black_screen(fscr);
    for (int i = 0; i < 3; ++i) {
        lv_obj_t* b = lv_bar_create(bscr);
        lv_obj_set_pos(b, 10, 10 + 20 * i);
        lv_obj_set_size(b, 140, 10);
        lv_obj_set_style_bg_color(b, lv_color_white(), 0);
        lv_obj_set_style_bg_opa(b, LV_OPA_20, 0);
        lv_obj_set_style_radius(b, 3, 0);
        lv_obj_set_style_bg_color(b, lv_color_white(), LV_PART_INDICATOR);
        lv_obj_set_style_bg_opa(b, LV_OPA_COVER, LV_PART_INDICATOR);
        lv_obj_set_style_radius(b, 3, LV_PART_INDICATOR);
        lv_bar_set_value(b, values[i], LV_ANIM_OFF);
        lv_obj_t* f = lv_bar_create(fscr);
        lv_obj_set_pos(f, 2, 1 + 5 * i);
        lv_obj_set_size(f, 68, 4);
        lv_obj_set_style_bg_color(f, lv_color_hex(0x333333), 0);
        lv_obj_set_style_bg_opa(f, LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(f, lv_color_hex(0x104224), LV_PART_INDICATOR);
        lv_obj_set_style_bg_grad_color(f, lv_color_hex(0x16A34A), LV_PART_INDICATOR);
        lv_obj_set_style_bg_grad_dir(f, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
        lv_obj_set_style_bg_opa(f, LV_OPA_COVER, LV_PART_INDICATOR);
        lv_bar_set_value(f, values[i], LV_ANIM_OFF);
        EXPECT_EQ(lv_bar_get_value(f), values[i]);
    }
    back.refresh();
    front.refresh();
    EXPECT_GOLDEN(back, "bars_back");
    EXPECT_GOLDEN(front, "bars_front");
    // Pixel (3, 2) lies inside the first front bar, which spans x 2..69 and y 1..4 and has value
    // 0, so it must read the track colour.
    EXPECT_EQ(gfx::rgb_at(front, 3, 2).red, 0x33) << "an empty bar shows only its track";
}

TEST_F(Render, IndexedImagesWithATransparentEntry) {
    lv_obj_t* fscr = front.screen();
    lv_obj_set_style_bg_color(fscr, lv_color_hex(0x0000FF), 0);
    lv_obj_set_style_bg_grad_color(fscr, lv_color_hex(0x00FF00), 0);
    lv_obj_set_style_bg_grad_dir(fscr, LV_GRAD_DIR_HOR, 0);
    lv_obj_set_style_bg_opa(fscr, LV_OPA_COVER, 0);
    // Chip and cross alternate 18 px apart over a blue-to-green gradient. The third image is fully
    // recoloured and the fourth is drawn at half opacity.
    for (int i = 0; i < 4; ++i) {
        lv_obj_t* img = lv_image_create(fscr);
        lv_image_set_src(img, i % 2 ? &gfx::icon_cross_8x8 : &gfx::icon_chip_12x12);
        lv_obj_set_pos(img, 2 + 18 * i, 2);
        if (i == 2) {
            lv_obj_set_style_image_recolor(img, lv_color_hex(0xFFFF00), 0);
            lv_obj_set_style_image_recolor_opa(img, LV_OPA_COVER, 0);
        }
        if (i == 3) lv_obj_set_style_image_opa(img, LV_OPA_50, 0);
    }
    lv_obj_t* bscr = back.screen();
    lv_obj_set_style_bg_color(bscr, lv_color_hex(0x404040), 0);
    lv_obj_set_style_bg_opa(bscr, LV_OPA_COVER, 0);
    lv_obj_t* img = lv_image_create(bscr);
    lv_image_set_src(img, &gfx::icon_chip_12x12);
    lv_obj_center(img);
    front.refresh();
    back.refresh();
    EXPECT_GOLDEN(front, "images_i1_front");
    EXPECT_GOLDEN(back, "images_i1_back");
    lv_obj_update_layout(img);
    EXPECT_EQ(lv_obj_get_width(img), 12);
    EXPECT_EQ(gfx::l8_at(back, img->coords.x1, img->coords.y1), gfx::l8_at(back, 0, 0))
        << "the transparent corner keeps the background";
    EXPECT_EQ(gfx::l8_at(back, img->coords.x1 + 1, img->coords.y1 + 1), 255) << "palette entry 1 is white";
}

TEST_F(Render, CanvasesOverCallerBuffers) {
    lv_obj_t* fscr = front.screen();
    black_screen(fscr);
    // The RGB888 buffer is the library's stride for 24 pixels times 12 rows. Pixel (0, 0) gets red
    // 0, green 0 and blue 128, so the first byte shows the channel order.
    std::vector<uint8_t> rgb(lv_draw_buf_width_to_stride(24, LV_COLOR_FORMAT_RGB888) * 12);
    lv_obj_t* c1 = lv_canvas_create(fscr);
    lv_canvas_set_buffer(c1, rgb.data(), 24, 12, LV_COLOR_FORMAT_RGB888);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 24; ++x)
            lv_canvas_set_px(c1, x, y, lv_color_make(static_cast<uint8_t>(x * 10), static_cast<uint8_t>(y * 20), 128),
                             LV_OPA_COVER);
    lv_obj_set_pos(c1, 1, 2);
    EXPECT_EQ(rgb[0], 128) << "bytes stored blue first";

    // The 768-byte canvas starts transparent and gets a diagonal from (2, 0) to (13, 11). Its
    // opacity drops by 18 per step, from 255 down to 57.
    std::vector<uint8_t> argb(16 * 12 * 4);
    lv_obj_t* c2 = lv_canvas_create(fscr);
    lv_canvas_set_buffer(c2, argb.data(), 16, 12, LV_COLOR_FORMAT_ARGB8888);
    lv_canvas_fill_bg(c2, lv_color_hex(0xFF8000), LV_OPA_TRANSP);
    for (int i = 0; i < 12; ++i) lv_canvas_set_px(c2, i + 2, i, lv_color_hex(0xFF8000), static_cast<lv_opa_t>(255 - i * 18));
    lv_obj_set_pos(c2, 28, 2);

    // 8 bytes hold two palette entries and 2 bytes hold each one-bit row. The diagonals are
    // written with colour (0, 0, 1). Reading (0, 0) back gives entry 1's red, 0x40, and unwritten
    // (1, 0) gives entry 0's alpha, 0.
    std::vector<uint8_t> idx(8 + 2 * 12);
    lv_obj_t* c3 = lv_canvas_create(fscr);
    lv_canvas_set_buffer(c3, idx.data(), 12, 12, LV_COLOR_FORMAT_I1);
    lv_canvas_set_palette(c3, 0, lv_color32_make(0, 0, 0, 0));
    lv_canvas_set_palette(c3, 1, lv_color32_make(0x40, 0xC0, 0xFF, 0xFF));
    for (int i = 0; i < 12; ++i) {
        lv_canvas_set_px(c3, i, i, lv_color_make(0, 0, 1), LV_OPA_COVER);
        lv_canvas_set_px(c3, 11 - i, i, lv_color_make(0, 0, 1), LV_OPA_COVER);
    }
    lv_obj_set_pos(c3, 50, 2);
    EXPECT_EQ(lv_canvas_get_px(c3, 0, 0).red, 0x40);
    EXPECT_EQ(lv_canvas_get_px(c3, 1, 0).alpha, 0);
    front.refresh();
    EXPECT_GOLDEN(front, "canvases_front");
}

TEST_F(Render, GradientsRoundedFillsAndOpacity) {
    gfx::build_fills_scene(back.screen(), false);
    gfx::build_fills_scene(front.screen(), true);
    back.refresh();
    front.refresh();
    EXPECT_GOLDEN(back, "fills_back");
    EXPECT_GOLDEN(front, "fills_front");
}

TEST_F(Render, BuiltInFontsWithCyrillic) {
    lv_obj_t* bscr = back.screen();
    black_screen(bscr);
    // y moves by each font's line height, plus 1 px after each pair of lines, so every size starts
    // below the one before.
    const lv_font_t* fonts[] = {&lv_font_dorv_regular_5, &lv_font_dorv_regular_7, &lv_font_dorv_regular_9};
    int32_t y = 1;
    for (const lv_font_t* f : fonts) {
        lv_obj_t* l = label_at(bscr, 2, y, "Dorv 123 Ok! Привет, мир");
        lv_obj_set_style_text_font(l, f, 0);
        y += lv_font_get_line_height(f);
        lv_obj_t* s = label_at(bscr, 2, y, "ЁЖЩЯ ёжщя «£€ ±°» →√≠");
        lv_obj_set_style_text_font(s, f, 0);
        y += lv_font_get_line_height(f) + 1;
    }
    lv_obj_t* fscr = front.screen();
    black_screen(fscr);
    lv_obj_t* a = label_at(fscr, 1, 0, "Установка 34%");
    lv_obj_set_style_text_color(a, lv_color_hex(0x16A34A), 0);
    lv_obj_t* b = label_at(fscr, 1, 8, "Update ok");
    lv_obj_set_style_text_color(b, lv_color_hex(0xED0018), 0);
    back.refresh();
    front.refresh();
    EXPECT_GOLDEN(back, "fonts_back");
    EXPECT_GOLDEN(front, "fonts_front");
}

TEST_F(Render, TextCoverageAtOneTwoFourAndEightBits) {
    lv_obj_t* scr = back.screen();
    lv_obj_set_style_bg_color(scr, lv_color_hex(0x202020), 0);
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    // The rows, 10 px apart, use 1, 2, 4 and 8 bits of coverage. The copies at x 82 are at half
    // opacity, so the golden holds both full and faded quantisation.
    RampFont fonts[] = {make_ramp_font(1), make_ramp_font(2), make_ramp_font(4), make_ramp_font(8)};
    for (int i = 0; i < 4; ++i) {
        lv_obj_t* l = label_at(scr, 2, 2 + 10 * i, "AAAA AAAA");
        lv_obj_set_style_text_font(l, &fonts[i].font, 0);
        lv_obj_set_style_text_color(l, lv_color_white(), 0);
        lv_obj_t* faded = label_at(scr, 82, 2 + 10 * i, "AAAA");
        lv_obj_set_style_text_font(faded, &fonts[i].font, 0);
        lv_obj_set_style_text_color(faded, lv_color_white(), 0);
        lv_obj_set_style_text_opa(faded, LV_OPA_50, 0);
    }
    back.refresh();
    EXPECT_GOLDEN(back, "text_bpp");
    // 2 bpp coverage leaves exactly four grey levels over the background
    std::set<uint8_t> levels;
    // The box x 2..33, y 12..20 covers the first four glyphs of the 2-bpp row. There x + y takes
    // every value from 0 to 11, giving v = 0, 23, 46, 69 ... 255 and q = 0,0,0,1,1,1,2,2,2,3,3,3.
    // So every level occurs, and pixels with coverage 0 read as the background.
    for (int x = 2; x < 34; ++x)
        for (int y = 12; y < 21; ++y) levels.insert(gfx::l8_at(back, x, y));
    EXPECT_EQ(levels.size(), 4u);
}

TEST_F(Render, LayersStackBottomScreenTopSys) {
    lv_obj_t* scr = front.screen();
    // The probes sit where the layers overlap. (12, 3) is only in the red box, (22, 5) is also
    // under the top layer's green, and (32, 7) is under all three. (1, 1) shows the bottom layer.
    lv_obj_t* bottom = lv_display_get_layer_bottom(front.disp);
    lv_obj_set_style_bg_opa(bottom, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(bottom, lv_color_hex(0x000080), 0);
    rect(scr, 10, 2, 30, 12, 0xFF0000);
    rect(lv_display_get_layer_top(front.disp), 20, 4, 30, 8, 0x00FF00);
    lv_obj_t* sys = lv_display_get_layer_sys(front.disp);
    rect(sys, 30, 6, 30, 4, 0xFFFFFF);
    front.refresh();
    EXPECT_EQ(lv_color_to_int(gfx::rgb_at(front, 1, 1)), 0x000080u);
    EXPECT_EQ(lv_color_to_int(gfx::rgb_at(front, 12, 3)), 0xFF0000u);
    EXPECT_EQ(lv_color_to_int(gfx::rgb_at(front, 22, 5)), 0x00FF00u);
    EXPECT_EQ(lv_color_to_int(gfx::rgb_at(front, 32, 7)), 0xFFFFFFu);
    // a hidden object and its children are not drawn
    lv_obj_add_flag(lv_obj_get_child(sys, 0), LV_OBJ_FLAG_HIDDEN);
    front.refresh();
    EXPECT_EQ(lv_color_to_int(gfx::rgb_at(front, 32, 7)), 0x00FF00u);
}

TEST_F(Render, ScrollbarShowsOnlyWhenContentOverflows) {
    lv_obj_t* scr = back.screen();
    black_screen(scr);
    // A 30-px item fits in the 40-px list, so x 68, where a 3-px bar would be, must match the
    // plain list pixel at x 60.
    lv_obj_t* list = rect(scr, 10, 10, 60, 40, 0x202020);
    lv_obj_add_flag(list, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_width(list, 3, LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_color(list, lv_color_white(), LV_PART_SCROLLBAR);
    lv_obj_set_style_bg_opa(list, LV_OPA_COVER, LV_PART_SCROLLBAR);
    lv_obj_t* item = rect(list, 0, 0, 20, 30, 0x808080);
    back.refresh();
    EXPECT_EQ(gfx::l8_at(back, 68, 12), gfx::l8_at(back, 60, 12)) << "fits: no bar";
    // The content is 120 px, three times the list height, so the bar covers about a third and
    // misses y 45. A scroll of -1000 is clamped at the end, which moves the bar to the bottom.
    lv_obj_set_height(item, 120);
    lv_obj_update_layout(scr);
    back.refresh();
    EXPECT_EQ(gfx::l8_at(back, 68, 12), 255) << "overflows: a bar at the top right";
    EXPECT_NE(gfx::l8_at(back, 68, 45), 255) << "a third of the height";
    lv_obj_scroll_by_bounded(list, 0, -1000, LV_ANIM_OFF);
    back.refresh();
    EXPECT_EQ(gfx::l8_at(back, 68, 45), 255) << "scrolled to the end: the bar at the bottom";
    lv_obj_set_scrollbar_mode(list, LV_SCROLLBAR_MODE_OFF);
    back.refresh();
    EXPECT_NE(gfx::l8_at(back, 68, 45), 255);
}

namespace {
// Points to the partial-mode test's local frame only while that test runs. It is reset before the
// frame goes away.
std::vector<uint8_t>* g_frame = nullptr;
// Copies each packed row into the 160-byte-wide L8 frame. For an area with x 4..13, row y lands at
// y * 160 + 4. lv_display_flush_ready tells the library that the stripe may be reused.
void partial_flush(lv_display_t* disp, const lv_area_t* area, uint8_t* px) {
    // rows of the area arrive packed (stride = area width)
    int32_t w = lv_area_get_width(area);
    for (int32_t y = area->y1; y <= area->y2; ++y)
        std::copy_n(px + static_cast<size_t>(y - area->y1) * w, w, g_frame->data() + static_cast<size_t>(y) * 160 + area->x1);
    lv_display_flush_ready(disp);
}
}  // namespace

// The frame is first rendered directly and copied. Then a 7-row stripe of 1120 bytes forces at
// least 12 flushes for 80 rows. The target starts filled with 0x5A, so any row no flush reached
// would differ from the direct frame.
TEST_F(Render, PartialModeProducesTheSameFrame) {
    gfx::InstallScreen s = gfx::build_install_screen(back.screen(), front.screen());
    gfx::set_install_progress(s, 34, "Writing firmware");
    back.refresh();
    std::vector<uint8_t> direct = back.buf;
    std::vector<uint8_t> frame(160 * 80, 0x5A);
    std::vector<uint8_t> stripe(160 * 7);
    g_frame = &frame;
    lv_display_set_flush_cb(back.disp, partial_flush);
    lv_display_set_buffers(back.disp, stripe.data(), nullptr, static_cast<uint32_t>(stripe.size()),
                           LV_DISPLAY_RENDER_MODE_PARTIAL);
    lv_refr_now(back.disp);
    EXPECT_EQ(frame, direct);
    g_frame = nullptr;
}
