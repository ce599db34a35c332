// Fonts converted by lv_font_conv from one TTF to the binary format must load
// through lv_binfont_create and draw exactly like the same font converted to
// compiled C by the same tool: metrics, kerning and every coverage value.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "font_test_util.h"

using font_test::render;

#define X(name) extern "C" const lv_font_t peer_##name;
PEER_CASES
#undef X

namespace {

struct PeerCase {
    const char* name;
    const lv_font_t* compiled;
};

const std::vector<PeerCase>& cases() {
#define X(name) PeerCase{#name, &peer_##name},
    static const std::vector<PeerCase> all = {PEER_CASES};
#undef X
    return all;
}

const lv_font_t* compiled(const std::string& name) {
    for (const auto& c : cases())
        if (name == c.name) return c.compiled;
    return nullptr;
}

std::vector<uint32_t> probe_points() {
    std::vector<uint32_t> cps;
    for (uint32_t c = 0x1F; c <= 0x80; ++c) cps.push_back(c);
    for (uint32_t c = 0x400; c <= 0x452; ++c) cps.push_back(c);
    for (uint32_t c : {0x2012u, 0x2013u, 0x2014u, 0x2015u, 0x20ACu, 0x218Fu, 0x2190u, 0x2195u, 0x2199u, 0x219Au,
                       0xFFFFu, 0x10000u, 0u, uint32_t('\t')})
        cps.push_back(c);
    return cps;
}

struct BinFont {
    lv_font_t* font = nullptr;
    explicit BinFont(const std::string& name) {
        font_test::use_host_files();
        std::string path = std::string(PEER_DIR) + "/peer_" + name + ".bin";
        font = lv_binfont_create(path.c_str());
    }
    ~BinFont() { lv_binfont_destroy(font); }
};

const lv_font_fmt_txt_glyph_dsc_t& raw_glyph(const lv_font_glyph_dsc_t& d) {
    const auto* fdsc = static_cast<const lv_font_fmt_txt_dsc_t*>(d.resolved_font->dsc);
    return fdsc->glyph_dsc[d.gid.index];
}

// `whole_px_adv`: lv_font_conv's binary files store advances rounded to whole
// pixels where its C output keeps 1/16 pixel; the two must then lie within
// half a pixel of each other.
void expect_same_glyphs(const lv_font_t* a, const lv_font_t* b, const char* what, bool whole_px_adv = false) {
    int with_ink = 0;
    for (uint32_t cp : probe_points()) {
        auto ga = render(a, cp);
        auto gb = render(b, cp);
        SCOPED_TRACE(std::string(what) + " U+" + std::to_string(cp));
        ASSERT_EQ(ga.found, gb.found);
        if (!ga.found) continue;
        if (whole_px_adv) {
            int whole = static_cast<int>(raw_glyph(ga.dsc).adv_w);
            int fine = static_cast<int>(raw_glyph(gb.dsc).adv_w);
            EXPECT_EQ(whole % 16, 0);
            EXPECT_LE(std::abs(whole - fine), 8) << whole << " vs " << fine;
        } else {
            EXPECT_EQ(ga.dsc.adv_w, gb.dsc.adv_w);
        }
        EXPECT_EQ(ga.dsc.box_w, gb.dsc.box_w);
        EXPECT_EQ(ga.dsc.box_h, gb.dsc.box_h);
        EXPECT_EQ(ga.dsc.ofs_x, gb.dsc.ofs_x);
        EXPECT_EQ(ga.dsc.ofs_y, gb.dsc.ofs_y);
        EXPECT_EQ(ga.dsc.format, gb.dsc.format);
        EXPECT_FALSE(ga.overrun);
        EXPECT_FALSE(gb.overrun);
        ASSERT_EQ(ga.a8, gb.a8);
        with_ink += font_test::ink(ga) > 0;
    }
    EXPECT_GT(with_ink, 150) << "the fonts should draw most of the probed glyphs";
}

// The compiled font with the binary file's whole-pixel advances, so kerned
// widths (kerning tables, scale and rounding) can be compared exactly.
struct WholePixelCopy {
    std::vector<lv_font_fmt_txt_glyph_dsc_t> glyphs;
    lv_font_fmt_txt_dsc_t dsc{};
    lv_font_t font{};
    WholePixelCopy(const lv_font_t* src, const lv_font_t* bin) {
        const auto* sd = static_cast<const lv_font_fmt_txt_dsc_t*>(src->dsc);
        const auto* bd = static_cast<const lv_font_fmt_txt_dsc_t*>(bin->dsc);
        uint32_t count = 1;
        for (uint32_t cp : probe_points()) {
            uint32_t gid = lv_font_fmt_txt_get_glyph_id(sd, cp);
            if (gid + 1 > count) count = gid + 1;
        }
        glyphs.assign(sd->glyph_dsc, sd->glyph_dsc + count);
        for (uint32_t cp : probe_points()) {
            uint32_t gs = lv_font_fmt_txt_get_glyph_id(sd, cp), gb = lv_font_fmt_txt_get_glyph_id(bd, cp);
            if (gs && gb) glyphs[gs].adv_w = bd->glyph_dsc[gb].adv_w;
        }
        dsc = *sd;
        dsc.glyph_dsc = glyphs.data();
        font = *src;
        font.dsc = &dsc;
    }
};

class PeerFont : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerFont, BinaryMatchesCompiled) {
    const PeerCase& pc = GetParam();
    BinFont bin(pc.name);
    ASSERT_NE(bin.font, nullptr) << "lv_binfont_create refused " << pc.name;
    EXPECT_EQ(bin.font->line_height, pc.compiled->line_height);
    EXPECT_EQ(bin.font->base_line, pc.compiled->base_line);
    EXPECT_EQ(bin.font->subpx, pc.compiled->subpx);
    // With kerning the tool keeps 1/16 pixel advances in the binary file too.
    bool kerning = static_cast<const lv_font_fmt_txt_dsc_t*>(pc.compiled->dsc)->kern_dsc != nullptr;
    expect_same_glyphs(bin.font, pc.compiled, pc.name, !kerning);
    if (kerning) {
        for (uint32_t cp : probe_points()) {
            auto ga = render(bin.font, cp), gb = render(pc.compiled, cp);
            if (ga.found && gb.found) {
                EXPECT_EQ(raw_glyph(ga.dsc).adv_w, raw_glyph(gb.dsc).adv_w) << cp;
            }
        }
    }

    // Kerning: every ASCII pair advances the same in both forms.
    WholePixelCopy whole(pc.compiled, bin.font);
    int kerned = 0;
    for (uint32_t l = 0x20; l < 0x7F; ++l) {
        for (uint32_t r = 0x20; r < 0x7F; ++r) {
            uint16_t wb = lv_font_get_glyph_width(bin.font, l, r);
            uint16_t wc = lv_font_get_glyph_width(&whole.font, l, r);
            ASSERT_EQ(wb, wc) << pc.name << " pair " << char(l) << char(r);
            kerned += wb != lv_font_get_glyph_width(bin.font, l, 0);
        }
    }
    const auto* fdsc = static_cast<const lv_font_fmt_txt_dsc_t*>(pc.compiled->dsc);
    if (fdsc->kern_dsc) {
        EXPECT_GT(kerned, 10) << "kerning present but no pair changed the advance";
    }
}

INSTANTIATE_TEST_SUITE_P(LvFontConv, PeerFont, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The compressed forms decode to the plain form's coverage, so the RLE and
// prefilter decoding is checked against data that needs no decoding.
TEST(PeerFontCompression, CompressedDecodesLikePlain) {
    struct Pair {
        const char* packed;
        const char* plain;
    };
    for (Pair p : {Pair{"b1c", "b1n"}, Pair{"b2c", "b2n"}, Pair{"b4c", "b4n"}, Pair{"b4np", "b4n"}}) {
        const lv_font_t* packed = compiled(p.packed);
        const lv_font_t* plain = compiled(p.plain);
        ASSERT_TRUE(packed && plain);
        expect_same_glyphs(packed, plain, p.packed);
        BinFont bpacked(p.packed), bplain(p.plain);
        ASSERT_TRUE(bpacked.font && bplain.font);
        expect_same_glyphs(bpacked.font, bplain.font, p.packed);
    }
    // The 2 and 4 bpp conversions are really compressed (1 bpp never is).
    EXPECT_EQ(static_cast<const lv_font_fmt_txt_dsc_t*>(compiled("b4c")->dsc)->bitmap_format, LV_FONT_FMT_TXT_COMPRESSED);
    EXPECT_EQ(static_cast<const lv_font_fmt_txt_dsc_t*>(compiled("b4np")->dsc)->bitmap_format,
              LV_FONT_FMT_TXT_COMPRESSED_NO_PREFILTER);
}

// Every shorter prefix of a real file is refused, never half-loaded.
TEST(PeerFontTruncation, EveryPrefixIsRefused) {
    std::string path = std::string(PEER_DIR) + "/peer_kc.bin";
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    ASSERT_GT(bytes.size(), 1000u);
    for (size_t len = 0; len < bytes.size(); ++len) {
        std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(len));
        lv_font_t* font = lv_binfont_create_from_buffer(part.data(), static_cast<uint32_t>(len));
        EXPECT_EQ(font, nullptr) << "prefix of " << len << " bytes loaded";
        lv_binfont_destroy(font);
    }
    lv_font_t* full = lv_binfont_create_from_buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_NE(full, nullptr);
    lv_binfont_destroy(full);
}

}  // namespace
