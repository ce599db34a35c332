// Glyph look-up and rendering: the built-in fonts, the card font files, the
// compiled-font machinery (all character map kinds, kerning, fallback and
// placeholders) and the loader's refusal of inconsistent files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "font_test_util.h"

using font_test::ink;
using font_test::render;
using font_test::utf8_decode;

namespace {

// Lists every code point the device texts may use: 0x20 to 0x5F (64), 0x61 to 0x7E (30), 0x410 to
// 0x44F (64), 50 single points, and runs of 6, 10 and 10, for 234 in all.
std::vector<uint32_t> device_code_points() {
    std::vector<uint32_t> cps;
    for (uint32_t c = 0x20; c <= 0x5F; ++c) cps.push_back(c);
    for (uint32_t c = 0x61; c <= 0x7E; ++c) cps.push_back(c);
    for (uint32_t c = 0x410; c <= 0x44F; ++c) cps.push_back(c);
    for (uint32_t c : {0xA0, 0xA1, 0xA3, 0xA5, 0xA6, 0xA7, 0xA9, 0xAB, 0xAE, 0xB0, 0xB1, 0xB2, 0xB3, 0xB6, 0xB7,
                       0xB9, 0xBB, 0xBF, 0xD7, 0xF7, 0x401, 0x451, 0x2013, 0x2014, 0x2018, 0x2019, 0x201A, 0x201C,
                       0x201D, 0x201E, 0x2020, 0x2021, 0x2022, 0x2026, 0x2039, 0x203A, 0x205F, 0x2070, 0x20AC,
                       0x20BD, 0x2122, 0x2211, 0x2212, 0x221A, 0x221E, 0x2248, 0x2260, 0x2264, 0x2265, 0xFF0F})
        cps.push_back(c);
    for (uint32_t c = 0x2074; c <= 0x2079; ++c) cps.push_back(c);
    for (uint32_t c = 0x2080; c <= 0x2089; ++c) cps.push_back(c);
    for (uint32_t c = 0x2190; c <= 0x2199; ++c) cps.push_back(c);
    return cps;
}

// These three code points must have glyphs but no ink.
bool is_blank(uint32_t cp) { return cp == 0x20 || cp == 0xA0 || cp == 0x205F; }

// Holds the line height and baseline each built-in font must report.
struct FontCase {
    const char* name;
    const lv_font_t* font;
    int line_height;
    int base_line;
};

class BuiltinFont : public ::testing::TestWithParam<FontCase> {};

// Every device code point is a real glyph inside the line box, drawn in pure
// 1-bit coverage; other code points are missing.
TEST_P(BuiltinFont, CoversEveryDeviceCodePoint) {
    const FontCase& fc = GetParam();
    EXPECT_EQ(lv_font_get_line_height(fc.font), fc.line_height);
    EXPECT_EQ(fc.font->base_line, fc.base_line);
    auto cps = device_code_points();
    // 64 + 30 + 64 + 50 + 6 + 10 + 10 = 234, which catches a changed list.
    ASSERT_EQ(cps.size(), 234u);
    for (uint32_t cp : cps) {
        SCOPED_TRACE("U+" + std::to_string(cp));
        auto g = render(fc.font, cp);
        ASSERT_TRUE(g.found);
        EXPECT_FALSE(g.dsc.is_placeholder);
        EXPECT_EQ(g.dsc.resolved_font, fc.font);
        EXPECT_EQ(g.dsc.format, LV_FONT_GLYPH_FORMAT_A1);
        EXPECT_GT(g.dsc.adv_w, 0);
        EXPECT_FALSE(g.overrun);
        // A glyph with a bitmap must hand back the caller's draw buffer, and a glyph without one
        // must not.
        EXPECT_EQ(g.returned_draw_buf, g.has_bitmap) << "a bitmap comes back as its draw buffer";
        if (is_blank(cp)) {
            EXPECT_EQ(ink(g), 0);
            continue;
        }
        EXPECT_GT(ink(g), 0);
        EXPECT_GE(g.dsc.ofs_y, -fc.base_line);
        EXPECT_LE(g.dsc.ofs_y + g.dsc.box_h, fc.line_height - fc.base_line);
        // 1-bit glyphs expanded to 8-bit coverage may only hold 0 or 255.
        for (uint8_t v : g.a8) EXPECT_TRUE(v == 0 || v == 255);
    }
    // Code points just outside the covered sets: the lookup fails but still fills in a placeholder
    // descriptor.
    for (uint32_t cp : {0x60u, 0x7Fu, 0xA2u, 0x400u, 0x450u, 0x2015u, 0xFF0Eu, 0x1F600u}) {
        lv_font_glyph_dsc_t d;
        EXPECT_FALSE(lv_font_get_glyph_dsc(fc.font, &d, cp, 0)) << cp;
        EXPECT_TRUE(d.is_placeholder);
    }
}

// The screens' texts draw with no missing glyph, every pixel inside the line.
TEST_P(BuiltinFont, RendersTheUpdateScreenTexts) {
    const FontCase& fc = GetParam();
    for (const char* text : {"Installing", "Restarting device...", "Update failed", "Обновление"}) {
        SCOPED_TRACE(text);
        auto cps = utf8_decode(text);
        int width = 0, total_ink = 0;
        for (size_t i = 0; i < cps.size(); ++i) {
            // The next code point is passed as the kerning partner, and 0 for the last one.
            auto g = render(fc.font, cps[i], i + 1 < cps.size() ? cps[i + 1] : 0);
            ASSERT_TRUE(g.found) << "missing U+" << cps[i];
            ASSERT_FALSE(g.dsc.is_placeholder);
            // The running pen plus ofs_x never goes negative, so no glyph starts left of the text
            // origin.
            EXPECT_GE(width + g.dsc.ofs_x, 0);
            width += g.dsc.adv_w;
            total_ink += ink(g);
        }
        // These are loose bounds: the average advance must exceed 3 px and the average ink 4
        // pixels per glyph.
        EXPECT_GT(width, static_cast<int>(cps.size()) * 3);
        EXPECT_GT(total_ink, static_cast<int>(cps.size()) * 4);
    }
}

// The param name is used as the test suffix, e.g.
// Dorv/BuiltinFont.CoversEveryDeviceCodePoint/regular_5.
INSTANTIATE_TEST_SUITE_P(Dorv, BuiltinFont,
                         ::testing::Values(FontCase{"regular_5", &lv_font_dorv_regular_5, 9, 2},
                                           FontCase{"regular_7", &lv_font_dorv_regular_7, 11, 2},
                                           FontCase{"regular_9", &lv_font_dorv_regular_9, 13, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Walks the A8 pixels row by row over box_w by box_h, writing '#' for any nonzero pixel and '.'
// for zero.
std::string ascii_art(const font_test::Rendered& g) {
    std::string s;
    for (int y = 0; y < g.dsc.box_h; ++y) {
        for (int x = 0; x < g.dsc.box_w; ++x) s += g.a8[y * g.dsc.box_w + x] ? '#' : '.';
        s += '\n';
    }
    return s;
}

// Pixel-exact shapes from the source fonts, so a flipped or shifted bitmap is caught.
TEST(BuiltinFontShapes, GlyphsMatchTheSourceBitmaps) {
    struct Golden {
        const lv_font_t* font;
        uint32_t cp;
        int ofs_x, ofs_y, adv;
        const char* art;
    };
    const Golden goldens[] = {
        {&lv_font_dorv_regular_5, 'A', 0, 0, 5, ".##.\n#..#\n#..#\n####\n#..#\n#..#\n"},
        {&lv_font_dorv_regular_5, 'g', 0, -1, 5, ".##.\n#..#\n.###\n...#\n.##.\n"},
        {&lv_font_dorv_regular_7, 0x0416 /* Ж */, 0, 0, 6, "#.#.#\n#.#.#\n#.#.#\n.###.\n#.#.#\n#.#.#\n#.#.#\n"},
        {&lv_font_dorv_regular_9, '1', 0, 0, 6, "..#..\n.##..\n#.#..\n..#..\n..#..\n..#..\n..#..\n..#..\n#####\n"},
    };
    for (const auto& gd : goldens) {
        auto g = render(gd.font, gd.cp);
        ASSERT_TRUE(g.found);
        // On a mismatch the actual shape is printed next to the expected one.
        EXPECT_EQ(ascii_art(g), gd.art) << "U+" << gd.cp << "\n" << ascii_art(g);
        EXPECT_EQ(g.dsc.ofs_x, gd.ofs_x) << gd.cp;
        EXPECT_EQ(g.dsc.ofs_y, gd.ofs_y) << gd.cp;
        EXPECT_EQ(g.dsc.adv_w, gd.adv) << gd.cp;
    }
}

TEST(BuiltinFontShapes, DefaultFontIsTheFivePixelFont) {
    EXPECT_EQ(lv_font_default(), &lv_font_dorv_regular_5);
}

struct CardFile {
    const char* file;
    // nullptr means the file gets only the generic checks, with no glyph-by-glyph comparison.
    const lv_font_t* same_as;  // built-in twin, if any
    int line_height;
};

// Returns nullptr when the file cannot be loaded, as the last check of the card-font test shows.
lv_font_t* load_card(const char* file) {
    font_test::use_host_files();
    std::string path = std::string(FONT_CARD_DIR) + "/" + file;
    return lv_binfont_create(path.c_str());
}

// The card files load through the binary loader; the three regular ones are
// the built-in fonts glyph for glyph.
TEST(CardFonts, LoadAndMatchTheBuiltInFonts) {
    const CardFile files[] = {
        {"dorv_regular_5.font", &lv_font_dorv_regular_5, 9},
        {"dorv_regular_7.font", &lv_font_dorv_regular_7, 11},
        {"dorv_regular_9.font", &lv_font_dorv_regular_9, 13},
        {"dorv_bold_10.font", nullptr, 13},
        {"dorv_regular_14.font", nullptr, 18},
    };
    for (const auto& cf : files) {
        SCOPED_TRACE(cf.file);
        lv_font_t* font = load_card(cf.file);
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->line_height, cf.line_height);
        for (uint32_t cp : device_code_points()) {
            auto g = render(font, cp);
            ASSERT_TRUE(g.found) << "U+" << cp;
            EXPECT_FALSE(g.overrun);
            EXPECT_EQ(g.returned_draw_buf, g.has_bitmap) << "U+" << cp;
            if (!is_blank(cp)) {
                EXPECT_GT(ink(g), 0) << "U+" << cp;
            }
            EXPECT_LE(g.dsc.ofs_y + g.dsc.box_h, font->line_height - font->base_line);
            if (cf.same_as == nullptr) continue;
            // For a file with a built-in twin, every metric and every pixel must match the twin.
            auto b = render(cf.same_as, cp);
            EXPECT_EQ(g.dsc.adv_w, b.dsc.adv_w);
            EXPECT_EQ(g.dsc.box_w, b.dsc.box_w);
            EXPECT_EQ(g.dsc.box_h, b.dsc.box_h);
            EXPECT_EQ(g.dsc.ofs_x, b.dsc.ofs_x);
            EXPECT_EQ(g.dsc.ofs_y, b.dsc.ofs_y);
            ASSERT_EQ(g.a8, b.a8) << "U+" << cp;
        }
        if (cf.same_as) {
            EXPECT_EQ(font->base_line, cf.same_as->base_line);
        }
        lv_binfont_destroy(font);
    }
    // A missing file yields nullptr instead of a font.
    EXPECT_EQ(load_card("no_such.font"), nullptr);
}

// ---- compiled-font machinery on a small hand-made font ------------------

// Glyph ids 1..8, each a 1x1 box whose advance (in px) is its id.
const uint8_t tiny_bitmap[] = {0x80};
// Entry 0 is the reserved empty glyph; entries 1..8 have adv_w 16 * id in 1/16 px, i.e. id px, and
// all share bitmap 0, so glyph 6 advances 96 / 16 = 6 px.
const lv_font_fmt_txt_glyph_dsc_t tiny_glyphs[] = {
    {0, 0, 0, 0, 0, 0},       {0, 16, 1, 1, 0, 0},  {0, 32, 1, 1, 0, 0},  {0, 48, 1, 1, 0, 0},
    {0, 64, 1, 1, 0, 0},      {0, 80, 1, 1, 0, 0},  {0, 96, 1, 1, 0, 0},  {0, 112, 1, 1, 0, 0},
    {0, 128, 1, 1, 0, 0},
};
// Full format 0: the id is glyph_id_start + full_ofs[cp - 'A'], so 'B' gives 1 + 2 = 3.
const uint8_t full_ofs[] = {0, 2, 1};             // 'A'->1, 'B'->3, 'C'->2
// Offsets from range start 0x100: 0x22C is 0x100 + 300, at index 2.
const uint16_t sparse_list[] = {0, 5, 300};       // 0x100, 0x105, 0x22C
// The id is glyph_id_start 4 plus the entry at the same index, so 0x22C gives 4 + 2 = 6.
const uint16_t sparse_ofs[] = {1, 0, 2};          // -> 5, 4, 6
// Tiny sparse: the id is 7 plus the list index, so 0x300A at index 1 gives 8.
const uint16_t sparse_tiny_list[] = {0, 10};      // 0x3000, 0x300A -> 7, 8
// Each row is range start, range length, first glyph id, list, offsets, list length and kind; a
// length of 301 from 0x100 ends at 0x22C, so 0x22D misses.
const lv_font_fmt_txt_cmap_t tiny_cmaps[] = {
    {'A', 3, 1, nullptr, full_ofs, 3, LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL},
    {0x100, 301, 4, sparse_list, sparse_ofs, 3, LV_FONT_FMT_TXT_CMAP_SPARSE_FULL},
    {'0', 2, 2, nullptr, nullptr, 0, LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY},  // '0'->2, '1'->3
    {0x3000, 11, 7, sparse_tiny_list, nullptr, 2, LV_FONT_FMT_TXT_CMAP_SPARSE_TINY},
    {' ', 1, 1, nullptr, nullptr, 0, LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY},  // ' '->1 (tab is two)
};
// Pairs (u8 ids): (1,2) -> -16, (1,3) -> +8 ; scale 1.0 (16 in 12.4)
const uint8_t pair_ids[] = {1, 2, 1, 3};
// Values are in 1/16 px times kern_scale / 16: -16 is -1 px and +8 is +0.5 px at scale 16.
const int8_t pair_values[] = {-16, 8};
// The last field selects the id width: 0 here for u8 ids, 1 in pairs16 for u16 ids.
const lv_font_fmt_txt_kern_pair_t pairs8 = {pair_ids, pair_values, 2, 0};
const uint16_t pair_ids16[] = {1, 2, 1, 3};
const lv_font_fmt_txt_kern_pair_t pairs16 = {pair_ids16, pair_values, 2, 1};
// Classes: glyph 1 is left class 1, glyphs 2 and 3 right classes 1 and 2.
const uint8_t left_map[] = {0, 1, 0, 0, 0, 0, 0, 0, 0};
// Glyph 2 ('C') is right class 1 and glyph 3 ('B') right class 2; class 0 means no kerning.
const uint8_t right_map[] = {0, 0, 1, 2, 0, 0, 0, 0, 0};
// Indexed by (left - 1) * right_cnt + (right - 1), so (1,1) is -16 and (1,2) is +8, the same
// results as the pair tables.
const int8_t class_values[] = {-16, 8};
const lv_font_fmt_txt_kern_classes_t classes = {class_values, left_map, right_map, 1, 2};

// cmap_num 5 enables all five maps; a kern_scale of 16 means 1.0.
lv_font_fmt_txt_dsc_t tiny_dsc(const void* kern, bool kern_classes, uint16_t kern_scale = 16) {
    lv_font_fmt_txt_dsc_t d{};
    d.glyph_bitmap = tiny_bitmap;
    d.glyph_dsc = tiny_glyphs;
    d.cmaps = tiny_cmaps;
    d.kern_dsc = kern;
    d.kern_scale = kern_scale;
    d.cmap_num = 5;
    d.bpp = 1;
    d.kern_classes = kern_classes;
    d.bitmap_format = LV_FONT_FMT_TXT_PLAIN;
    return d;
}

// Line height 10 and baseline 2 belong to this test font only and are not checked here.
lv_font_t tiny_font(const lv_font_fmt_txt_dsc_t* dsc) {
    lv_font_t f{};
    f.get_glyph_dsc = lv_font_get_glyph_dsc_fmt_txt;
    f.get_glyph_bitmap = lv_font_get_bitmap_fmt_txt;
    f.line_height = 10;
    f.base_line = 2;
    f.dsc = dsc;
    return f;
}

// Every map kind is tried inside its range, at its edges and out of range; 0 and 0xFFFFFFFF must
// miss in every map.
TEST(FmtTxt, AllFourCharacterMapKinds) {
    auto dsc = tiny_dsc(nullptr, false);
    struct Row {
        uint32_t cp;
        uint32_t gid;  // 0: missing
    } rows[] = {
        {'A', 1}, {'B', 3}, {'C', 2}, {'D', 0}, {'@', 0},                 // FORMAT0_FULL
        {0x100, 5}, {0x105, 4}, {0x22C, 6}, {0x101, 0}, {0x22D, 0},       // SPARSE_FULL
        {'0', 2}, {'1', 3}, {'2', 0},                                     // FORMAT0_TINY
        {0x3000, 7}, {0x300A, 8}, {0x3005, 0}, {0x300B, 0}, {0x2FFF, 0},  // SPARSE_TINY
        {0, 0}, {0xFFFFFFFF, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(lv_font_fmt_txt_get_glyph_id(&dsc, r.cp), r.gid) << std::hex << r.cp;
    auto font = tiny_font(&dsc);
    auto g = render(&font, 0x22C);
    ASSERT_TRUE(g.found);
    EXPECT_EQ(g.dsc.gid.index, 6u);
    EXPECT_EQ(g.dsc.adv_w, 6);
    // The single bit 0x80 of the 1x1 bitmap expands to full coverage, 255.
    EXPECT_EQ(g.a8, std::vector<uint8_t>{255});
}

TEST(FmtTxt, KerningByPairsAndByClasses) {
    auto p8 = tiny_dsc(&pairs8, false), p16 = tiny_dsc(&pairs16, false), cls = tiny_dsc(&classes, true);
    for (const auto* dsc : {&p8, &p16, &cls}) {
        auto font = tiny_font(dsc);
        // 'A' is glyph 1 and 'C' glyph 2: the pair gives 1 px - 16/16 px = 0.
        EXPECT_EQ(lv_font_get_glyph_width(&font, 'A', 'C'), 0);  // 1 px - 1 px
        // 'A' then 'B' is pair (1,3): 1 + 8/16 = 1.5 px, rounded to 2.
        EXPECT_EQ(lv_font_get_glyph_width(&font, 'A', 'B'), 2);  // 1 px + 0.5 px, rounded
        EXPECT_EQ(lv_font_get_glyph_width(&font, 'A', 'A'), 1);
        // 'B' is glyph 3 with no entry as a left glyph, so it keeps its full 3 px.
        EXPECT_EQ(lv_font_get_glyph_width(&font, 'B', 'C'), 3);
        // A next code point with no glyph means no kerning.
        EXPECT_EQ(lv_font_get_glyph_width(&font, 'A', 0x12345), 1);
        // Kerning switched off: the next letter is ignored.
        font.kerning = LV_FONT_KERNING_NONE;
        EXPECT_EQ(lv_font_get_glyph_width(&font, 'A', 'C'), 1);
    }
    // A kerning larger than the advance clamps at zero instead of wrapping.
    auto big = tiny_dsc(&pairs8, false, 16 * 8);
    auto font = tiny_font(&big);
    EXPECT_EQ(lv_font_get_glyph_width(&font, 'A', 'C'), 0);
}

TEST(FmtTxt, TabIsADoubleSpace) {
    auto dsc = tiny_dsc(nullptr, false);
    auto font = tiny_font(&dsc);
    lv_font_glyph_dsc_t g;
    ASSERT_TRUE(lv_font_get_glyph_dsc(&font, &g, '\t', 0));
    // The tab gets twice the space glyph's 1 px, in both advance and box.
    EXPECT_EQ(g.adv_w, 2);
    EXPECT_EQ(g.box_w, 2);
}

TEST(FontCalls, FallbackChainAndPlaceholder) {
    auto dsc = tiny_dsc(nullptr, false);
    auto back = tiny_font(&dsc);
    // A copy of the built-in font, so setting its fallback leaves the global font unchanged.
    lv_font_t front = lv_font_dorv_regular_5;  // has 'A' but not U+3000
    front.fallback = &back;

    lv_font_glyph_dsc_t g;
    ASSERT_TRUE(lv_font_get_glyph_dsc(&front, &g, 'A', 0));
    EXPECT_EQ(g.resolved_font, &front);
    ASSERT_TRUE(lv_font_get_glyph_dsc(&front, &g, 0x3000, 0));
    EXPECT_EQ(g.resolved_font, &back);
    // Glyph 7 of the back font advances 7 px.
    EXPECT_EQ(g.adv_w, 7);

    // Nowhere in the chain: a placeholder box as tall as the first font's line.
    EXPECT_FALSE(lv_font_get_glyph_dsc(&front, &g, 0x3001, 0));
    EXPECT_TRUE(g.is_placeholder);
    // The placeholder is 9 px tall, the line height of the front font regular_5.
    EXPECT_EQ(g.box_h, 9);
    EXPECT_EQ(g.box_w, 4);
    EXPECT_EQ(g.adv_w, 6);
    // A placeholder has no bitmap: the call returns nullptr even without a draw buffer.
    EXPECT_EQ(lv_font_get_glyph_bitmap(&g, nullptr), nullptr);

    // A loop in the chain ends the search instead of hanging.
    back.fallback = &front;
    EXPECT_FALSE(lv_font_get_glyph_dsc(&front, &g, 0x3001, 0));
}

// ---- loader refusals ----------------------------------------------------

std::vector<uint8_t> read_file(const std::string& path) {
    // An unreadable file gives an empty vector, which the callers assert against.
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return bytes;
}

uint32_t rd32(const std::vector<uint8_t>& b, size_t o) {
    // Little-endian read; the top byte is widened to uint32_t before the 24-bit shift, so a value
    // with the high bit set never passes through a signed int.
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (uint32_t(b[o + 3]) << 24);
}
void wr16(std::vector<uint8_t>& b, size_t o, uint16_t v) {
    b[o] = v & 0xFF;
    b[o + 1] = v >> 8;
}
void wr32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = (v >> (8 * i)) & 0xFF;
}

TEST(BinfontLoader, RefusesInconsistentFiles) {
    auto good = read_file(std::string(FONT_CARD_DIR) + "/dorv_regular_5.font");
    ASSERT_FALSE(good.empty());
    // The word at offset 0 is the head section's length, and each section starts with its own
    // 32-bit length, so each section's offset is the previous one plus that length.
    size_t cmap = rd32(good, 0);
    size_t loca = cmap + rd32(good, cmap);
    size_t glyf = loca + rd32(good, loca);
    // The glyph count sits 8 bytes into loca; two mutations use it to point just past the last
    // glyph.
    uint32_t glyph_count = rd32(good, loca + 8);

    struct Mutation {
        const char* what;
        void (*apply)(std::vector<uint8_t>&, size_t cmap, size_t loca, size_t glyf, uint32_t count);
    };
    // Each mutation changes one field of a copy, at offsets built from the section starts found
    // above, and the loader must refuse the result.
    const Mutation mutations[] = {
        {"head tag", [](auto& b, size_t, size_t, size_t, uint32_t) { b[4] = 'x'; }},
        {"head shorter than its fields", [](auto& b, size_t, size_t, size_t, uint32_t) { wr32(b, 0, 20); }},
        {"bpp 5", [](auto& b, size_t, size_t, size_t, uint32_t) { b[8 + 29] = 5; }},
        {"compression 3", [](auto& b, size_t, size_t, size_t, uint32_t) { b[8 + 33] = 3; }},
        {"section past the end", [](auto& b, size_t cm, size_t, size_t, uint32_t) { wr32(b, cm, 0x7FFFFFFF); }},
        {"cmap kind 4", [](auto& b, size_t cm, size_t, size_t, uint32_t) { b[cm + 12 + 14] = 4; }},
        {"cmap points past the glyphs",
         [](auto& b, size_t cm, size_t, size_t, uint32_t n) { wr16(b, cm + 12 + 10, static_cast<uint16_t>(n)); }},
        {"cmap data outside the section",
         [](auto& b, size_t cm, size_t, size_t, uint32_t) { wr32(b, cm + 12 + 2 * 16, 0xFFF0); }},
        {"loca count beyond the section",
         [](auto& b, size_t, size_t lo, size_t, uint32_t n) { wr32(b, lo + 8, n + 1000); }},
        {"glyph offset past glyf",
         [](auto& b, size_t, size_t lo, size_t, uint32_t) { wr16(b, lo + 12 + 2 * 5, 0xFFFF); }},
        {"glyph offsets backwards", [](auto& b, size_t, size_t lo, size_t, uint32_t) { wr16(b, lo + 12 + 2 * 5, 9); }},
        {"glyf tag", [](auto& b, size_t, size_t, size_t gl, uint32_t) { b[gl + 4] = 'G'; }},
        {"kern table announced but absent", [](auto& b, size_t, size_t, size_t, uint32_t) { wr16(b, 8 + 4, 4); }},
    };
    for (const auto& m : mutations) {
        auto bad = good;
        m.apply(bad, cmap, loca, glyf, glyph_count);
        lv_font_t* font = lv_binfont_create_from_buffer(bad.data(), static_cast<uint32_t>(bad.size()));
        EXPECT_EQ(font, nullptr) << m.what;
        lv_binfont_destroy(font);
    }
    // The unchanged bytes still load, so each refusal comes from its mutation.
    lv_font_t* font = lv_binfont_create_from_buffer(good.data(), static_cast<uint32_t>(good.size()));
    EXPECT_NE(font, nullptr);
    lv_binfont_destroy(font);
}

// Whatever single byte is damaged, loading and drawing stay in bounds (the
// sanitizer build turns any stray access into a failure).
TEST(BinfontLoader, SurvivesEverySingleByteCorruption) {
    auto good = read_file(std::string(FONT_CARD_DIR) + "/dorv_bold_10.font");
    ASSERT_FALSE(good.empty());
    size_t loaded = 0;
    // Every byte of the first 600 is damaged, and then every 7th byte.
    for (size_t i = 0; i < good.size(); i += (i < 600 ? 1 : 7)) {
        // Each position is tried with 0x00, 0xFF and its own value with the high bit flipped.
        for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(good[i] ^ 0x80)}) {
            auto bad = good;
            bad[i] = v;
            lv_font_t* font = lv_binfont_create_from_buffer(bad.data(), static_cast<uint32_t>(bad.size()));
            // Refused copies are skipped; an accepted one must draw every device code point
            // without overrun.
            if (!font) continue;
            ++loaded;
            for (uint32_t cp : device_code_points()) {
                auto g = render(font, cp);
                ASSERT_FALSE(g.overrun);
            }
            lv_binfont_destroy(font);
        }
    }
    // At least one damaged copy has to load, so the drawing checks actually run.
    EXPECT_GT(loaded, 0u);
}

}  // namespace
