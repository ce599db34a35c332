// Helpers shared by the font tests: UTF-8 decoding and glyph rendering to A8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lv_font.h"
#include "lv_font_port.h"  // draw buffer layout of the standalone build

namespace font_test {

inline std::vector<uint32_t> utf8_decode(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<uint8_t>(s[i]);
        int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        uint32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n + 1;
    }
    return out;
}

struct Rendered {
    bool found = false;
    lv_font_glyph_dsc_t dsc{};
    std::vector<uint8_t> a8;  // box_w * box_h coverage values
    bool has_bitmap = false;
    bool overrun = false;     // the font wrote past box_w * box_h
};

inline Rendered render(const lv_font_t* font, uint32_t cp, uint32_t next = 0) {
    Rendered r;
    r.found = lv_font_get_glyph_dsc(font, &r.dsc, cp, next);
    if (!r.found) return r;
    size_t n = static_cast<size_t>(r.dsc.box_w) * r.dsc.box_h;
    // A guard byte past the end catches writes beyond box_w * box_h.
    r.a8.assign(n + 1, 0);
    r.a8[n] = 0xA5;
    lv_draw_buf_t buf{};
    buf.data = r.a8.data();
    buf.data_size = static_cast<uint32_t>(n);
    const void* p = lv_font_get_glyph_bitmap(&r.dsc, &buf);
    r.has_bitmap = p != nullptr;
    r.overrun = r.a8[n] != 0xA5;
    r.a8.pop_back();
    return r;
}

inline int ink(const Rendered& r) {
    int c = 0;
    for (uint8_t v : r.a8) c += v != 0;
    return c;
}

}  // namespace font_test
