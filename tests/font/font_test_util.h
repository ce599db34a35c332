// Helpers shared by the font tests: host files as a drive, UTF-8 decoding and
// glyph rendering to A8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lvgl.h"

namespace font_test {

// Registers the host file system as the default drive, so lv_binfont_create
// takes plain host paths through lv_fs as it takes card paths on the device.
inline void use_host_files() {
    static lv_fs_drv_t drv = [] {
        lv_fs_drv_t d;
        lv_fs_drv_init(&d);
        d.letter = LV_FS_DEFAULT_DRIVE_LETTER;
        d.open_cb = [](lv_fs_drv_t*, const char* path, lv_fs_mode_t) -> void* { return std::fopen(path, "rb"); };
        d.close_cb = [](lv_fs_drv_t*, void* f) {
            return std::fclose(static_cast<FILE*>(f)) == 0 ? LV_FS_RES_OK : LV_FS_RES_UNKNOWN;
        };
        d.read_cb = [](lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
            *br = static_cast<uint32_t>(std::fread(buf, 1, btr, static_cast<FILE*>(f)));
            return std::ferror(static_cast<FILE*>(f)) ? LV_FS_RES_UNKNOWN : LV_FS_RES_OK;
        };
        d.seek_cb = [](lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t whence) {
            int w = whence == LV_FS_SEEK_SET ? SEEK_SET : whence == LV_FS_SEEK_CUR ? SEEK_CUR : SEEK_END;
            return std::fseek(static_cast<FILE*>(f), static_cast<long>(pos), w) == 0 ? LV_FS_RES_OK
                                                                                    : LV_FS_RES_UNKNOWN;
        };
        d.tell_cb = [](lv_fs_drv_t*, void* f, uint32_t* pos) {
            long p = std::ftell(static_cast<FILE*>(f));
            *pos = static_cast<uint32_t>(p);
            return p < 0 ? LV_FS_RES_UNKNOWN : LV_FS_RES_OK;
        };
        return d;
    }();
    lv_fs_drv_register(&drv);
}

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
    bool returned_draw_buf = false;  // the bitmap call returned the draw buffer itself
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
    // Fonts hand back the draw buffer they filled, not its pixel pointer.
    r.returned_draw_buf = p == &buf;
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
