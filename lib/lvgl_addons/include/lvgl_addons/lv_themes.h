// The two displays' themes: the look every new object gets, chosen by its
// exact class. Fonts come from the font registry (held for the whole run).
#pragma once

#include <lvgl.h>

#ifdef __cplusplus
extern "C" {
#endif

// Front: 72 x 16 colour LED matrix.
lv_theme_t* lv_theme_front_alloc(lv_display_t* display);
// Back: 160 x 80 grayscale OLED.
lv_theme_t* lv_theme_back_alloc(lv_display_t* display);

#ifdef __cplusplus
}
#endif
