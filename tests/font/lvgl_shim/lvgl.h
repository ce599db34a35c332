/* The library's umbrella header plus the version check that compiled fonts
 * written by lv_font_conv test in their preprocessor conditions. */
#ifndef FONT_TEST_LVGL_SHIM_H
#define FONT_TEST_LVGL_SHIM_H
#include_next "lvgl.h"
#define LV_VERSION_CHECK(x, y, z) \
    (x == LVGL_VERSION_MAJOR && (y < LVGL_VERSION_MINOR || (y == LVGL_VERSION_MINOR && z <= LVGL_VERSION_PATCH)))
#endif
