// Fuzz target: arbitrary bytes as a binary font file. Whatever loads must
// also survive look-ups and rendering of the glyphs its maps point to.
#include <cstdint>
#include <cstring>
#include <vector>

#include "lvgl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> copy(data, data + size);  // exact-size heap copy: ASan sees overreads
    lv_font_t* font = lv_binfont_create_from_buffer(copy.data(), static_cast<uint32_t>(size));
    if (font == nullptr) return 0;

    const auto* fdsc = static_cast<const lv_font_fmt_txt_dsc_t*>(font->dsc);
    std::vector<uint8_t> pixels;
    for (uint32_t m = 0; m < fdsc->cmap_num; ++m) {
        uint32_t start = fdsc->cmaps[m].range_start;
        uint32_t len = fdsc->cmaps[m].range_length;
        for (uint32_t i = 0; i < len && i < 300; ++i) {
            lv_font_glyph_dsc_t g;
            std::memset(&g, 0, sizeof(g));
            if (!lv_font_get_glyph_dsc(font, &g, start + i, start + i + 1)) continue;
            pixels.assign(static_cast<size_t>(g.box_w) * g.box_h + 1, 0);
            lv_draw_buf_t buf;
            std::memset(&buf, 0, sizeof(buf));
            buf.data = pixels.data();
            lv_font_get_glyph_bitmap(&g, &buf);
        }
    }
    lv_binfont_destroy(font);
    return 0;
}
