// Test harness for lvgl_lite: a library instance with virtual time, displays
// over plain memory with a recording flush callback, and golden-image checks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lvgl.h"

namespace gfx {

// Virtual milliseconds seen by the library (lv_tick_set_cb).
void set_time(uint32_t ms);
void advance(uint32_t ms);
uint32_t now();
// Lines the library logged since the LibScope began.
const std::vector<std::string>& log_lines();

struct FlushRecord {
    lv_area_t area;
    const uint8_t* px;
};

// One display with a full-frame buffer in direct mode.
struct TestDisplay {
    lv_display_t* disp = nullptr;
    std::vector<uint8_t> buf;
    std::vector<FlushRecord> flushes;
    int32_t w = 0, h = 0;
    lv_color_format_t cf = LV_COLOR_FORMAT_UNKNOWN;

    void create(int32_t width, int32_t height, lv_color_format_t format, uint8_t fill = 0);
    lv_obj_t* screen() const { return lv_display_get_screen_active(disp); }
    // Lay out and redraw everything that is invalid; returns the number of flush calls.
    size_t refresh();
    // Redraw the whole screen.
    size_t refresh_all();
};

// Library set-up and tear-down around each test (lv_init, tick hook, host port).
class LibScope {
public:
    LibScope();
    ~LibScope();
};

// A RAM file system registered as a drive: path (as the driver sees it) -> bytes.
struct MemFs {
    lv_fs_drv_t drv{};
    std::map<std::string, std::string> files;
    std::vector<std::string> opened;
    bool ready = true;
    void install(char letter);
};

// Compare the display's buffer with tests/gfx/golden/<name>.png. With
// VANTREL_UPDATE_GOLDENS=1 the golden is (re)written instead. On a mismatch the
// actual image and a diff image are written under the build tree and the
// returned message says where. Empty string = match.
std::string check_golden(const TestDisplay& d, const std::string& name);
// The same comparison against any PNG (never rewritten); actual and diff images
// are named after `name`.
std::string check_image(const TestDisplay& d, const std::string& png_path, const std::string& name);

// Pixel helpers for direct assertions.
uint8_t l8_at(const TestDisplay& d, int32_t x, int32_t y);
lv_color_t rgb_at(const TestDisplay& d, int32_t x, int32_t y);

}  // namespace gfx

#define EXPECT_GOLDEN(display, name)                                  \
    do {                                                              \
        std::string gfx_msg_ = gfx::check_golden((display), (name));  \
        EXPECT_TRUE(gfx_msg_.empty()) << gfx_msg_;                    \
    } while (0)
