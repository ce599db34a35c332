/* Just enough of the library's umbrella header for compiled fonts written by
 * lv_font_conv to build against the font code alone. */
#ifndef FONT_TEST_LVGL_SHIM_H
#define FONT_TEST_LVGL_SHIM_H
#define LVGL_VERSION_MAJOR 9
#define LVGL_VERSION_MINOR 2
#define LVGL_VERSION_PATCH 0
#define LV_VERSION_CHECK(x, y, z) \
    (x == LVGL_VERSION_MAJOR && (y < LVGL_VERSION_MINOR || (y == LVGL_VERSION_MINOR && z <= LVGL_VERSION_PATCH)))
#include "lv_font.h"
#include "lv_font_fmt_txt.h"
#endif
