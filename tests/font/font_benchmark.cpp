// Costs of the font paths the GUI uses: loading a card font, looking up and
// expanding built-in 1 bpp glyphs, decoding RLE-compressed 4 bpp glyphs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "font_test_util.h"

// Each iteration loads one whole card font file from the host and destroys it again, so the time
// includes parsing and the release.
static void BM_LoadCardFont(benchmark::State& state) {
    font_test::use_host_files();
    std::string path = std::string(FONT_CARD_DIR) + "/dorv_regular_14.font";
    for (auto _ : state) {
        lv_font_t* f = lv_binfont_create(path.c_str());
        benchmark::DoNotOptimize(f);
        // Destroying inside the loop makes every iteration start from nothing, and memory does not
        // grow with the iteration count.
        lv_binfont_destroy(f);
    }
}
BENCHMARK(BM_LoadCardFont);

static void render_text(benchmark::State& state, const lv_font_t* font) {
    // 23 code points in all: ASCII text and three code points above 0x400, so lookups in both
    // ranges are timed.
    static const uint32_t text[] = {'R', 'e', 's', 't', 'a', 'r', 't', 'i', 'n', 'g', ' ', 'd',
                                    'e', 'v', 'i', 'c', 'e', '.', '.', '.', 0x41E, 0x431, 0x43D};
    std::vector<uint8_t> px(256 * 256);
    lv_draw_buf_t buf{};
    buf.data = px.data();
    for (auto _ : state) {
        for (uint32_t cp : text) {
            lv_font_glyph_dsc_t g;
            // Only code points that are found get a bitmap; a missing one costs just the lookup.
            if (lv_font_get_glyph_dsc(font, &g, cp, 0)) benchmark::DoNotOptimize(lv_font_get_glyph_bitmap(&g, &buf));
        }
    }
    // Items are code points tried: 23 for each iteration.
    state.SetItemsProcessed(state.iterations() * (sizeof(text) / sizeof(text[0])));
}

static void BM_BuiltinGlyphs(benchmark::State& state) { render_text(state, &lv_font_dorv_regular_9); }
BENCHMARK(BM_BuiltinGlyphs);

#ifdef PEER_DIR
static void BM_Compressed4bppGlyphs(benchmark::State& state) {
    font_test::use_host_files();
    lv_font_t* f = lv_binfont_create(PEER_DIR "/peer_b4c.bin");
    // If the font file is absent, the benchmark is reported as skipped with an error and renders
    // nothing.
    if (!f) {
        state.SkipWithError("peer font missing");
        return;
    }
    render_text(state, f);
    lv_binfont_destroy(f);
}
BENCHMARK(BM_Compressed4bppGlyphs);
#endif
BENCHMARK_MAIN();
