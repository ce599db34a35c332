// Golden-image tests: small scenes rendered on a 160 x 80 L8 display and a
// 72 x 16 RGB888 display must equal the committed PNGs in tests/gfx/golden.
#include <gtest/gtest.h>

#include "gfx_harness.h"
#include "scenes.h"

namespace {

struct Render : ::testing::Test {
    gfx::LibScope lib;
    gfx::TestDisplay back, front;
    void SetUp() override {
        back.create(160, 80, LV_COLOR_FORMAT_L8);
        front.create(72, 16, LV_COLOR_FORMAT_RGB888);
    }
    static void black_screen(lv_obj_t* scr) {
        lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
        lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
        lv_obj_set_style_text_color(scr, lv_color_white(), 0);
    }
};

TEST_F(Render, InstallScreenOnBothDisplays) {
    gfx::InstallScreen s = gfx::build_install_screen(back.screen(), front.screen());
    gfx::set_install_progress(s, 34, "Writing firmware");
    back.refresh();
    front.refresh();
    EXPECT_GOLDEN(back, "install_back");
    EXPECT_GOLDEN(front, "install_front");
}

}  // namespace
