// Screens shared by the golden tests and the benchmark.
#pragma once

#include "lvgl.h"

namespace gfx {

// 12 x 12 and 8 x 8 one-bit icons with a transparent palette entry 0.
extern const lv_image_dsc_t icon_chip_12x12;
extern const lv_image_dsc_t icon_cross_8x8;

struct InstallScreen {
    lv_obj_t* back_percent = nullptr;
    lv_obj_t* back_bar = nullptr;
    lv_obj_t* back_extras = nullptr;
    lv_obj_t* front_percent = nullptr;
    lv_obj_t* front_bar = nullptr;
};

// The update install screen: a flex column with an icon row, a bar and a status
// line on the 160 x 80 back display, a status line and a bar on the 72 x 16 front.
InstallScreen build_install_screen(lv_obj_t* back_scr, lv_obj_t* front_scr);
void set_install_progress(const InstallScreen& s, unsigned percent, const char* status);

// Gradients (vertical, horizontal with stops), rounded and circular fills,
// translucent fills and a faded parent on a black screen; `small` lays it out
// for the 72 x 16 front display, otherwise for the 160 x 80 back display.
void build_fills_scene(lv_obj_t* scr, bool small);

}  // namespace gfx
