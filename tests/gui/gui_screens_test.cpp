// The update screens on both displays, as the GUI service hands them to the
// display services, against golden images; and the fall-backs when the
// card's fonts or animations are missing or broken.
#include <gtest/gtest.h>

#include <font_registry/font_registry.h>
#include <gui/modules/label.h>
#include <mivo/core.h>
#include <update_executor/update_executor_scenes.h>

#include <string>

#include "gui_harness.h"

using namespace gui_test;

namespace {

// The executor's part in front of the scenes: containers on the main
// layer's roots and a scene manager over the three scenes.
struct Screens {
    // Holds the GUI, the scene manager and both containers, plus the status and percent that each
    // `report` writes before sending its event.
    UpdateExecutorSceneContext ctx{};

    // `ctx` is passed as the scene manager's context and is fully filled before the first scene is
    // entered. The containers are allocated on the main layer's roots under the GUI lock.
    explicit Screens(Gui* gui) {
        ctx.gui = gui;
        ctx.scene_manager = scene_manager_alloc(&update_executor_scenes, UpdateExecutorSceneCount, &ctx);
        gui_lock(gui);
        GuiLayer* layer = gui_get_layer(gui, GuiLayerIdMain);
        ctx.back_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
        ctx.front_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
        gui_unlock(gui);
        scene_manager_next_scene(ctx.scene_manager, UpdateExecutorSceneInstall);
    }
    // Frees only the scene manager; the two containers are not freed here.
    ~Screens() { scene_manager_free(ctx.scene_manager); }

    // What the executor does for each progress report.
    void report(UpdateExecutorScene scene, const char* status, uint8_t percent) {
        ctx.update_status = status;
        ctx.update_percent = percent;
        // The scene is replaced only when it differs from the current one. For example, of two
        // Success reports in a row, the first replaces the Install scene and the second only sends
        // custom event 0 with the new status.
        if (scene_manager_get_current_scene_id(ctx.scene_manager) != (uint32_t)scene) {
            scene_manager_replace_current_scene(ctx.scene_manager, scene);
        }
        scene_manager_handle_custom_event(ctx.scene_manager, 0);
    }
};

struct Shot {
    std::vector<uint8_t> front, back;
};

// Waits 100 ms, then keeps the newest frame of each display. A display that never drew leaves an
// empty vector, which the golden check reports as missing.
Shot shot() {
    settle(100);
    Frames f = frames();
    Shot s;
    if (!f.front.empty()) s.front = f.front.back();
    if (!f.back.empty()) s.back = f.back.back();
    return s;
}

void expect_golden(const Shot& s, const std::string& name) {
    EXPECT_FRONT_GOLDEN(s.front, name + "_front");
    EXPECT_BACK_GOLDEN(s.back, name + "_back");
}

// Compares the whole frames byte for byte.
bool same_region(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return a == b;
}

class ScreensTest : public ::testing::Test {
protected:
    // Each test gets a fresh card with both fonts and animations.
    void SetUp() override { make_card(card_); }
    storage_test::CardImage card_;
};

TEST_F(ScreensTest, InstallAtZeroThirtySevenAndHundredPercent) {
    auto r = run(&card_, [](Gui* gui, Storage*) {
        Screens screens(gui);
        // This shot is taken before any report, so it shows the Install scene as first entered.
        Shot before = shot();
        expect_golden(before, "install_before_first_report");
        struct Step {
            const char* status;
            uint8_t percent;
            const char* name;
        };
        for (Step step : {Step{"Loading update manifest", 0, "install_0"}, Step{"Writing flash", 37, "install_37"},
                          Step{"Extracting resources", 100, "install_100"}}) {
            screens.report(UpdateExecutorSceneInstall, step.status, step.percent);
            expect_golden(shot(), step.name);
        }
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.crash, "") << r.log;
}

TEST_F(ScreensTest, SuccessSpinnersTurnAndEachReportHoldsTheScreen) {
    auto r = run(&card_, [](Gui* gui, Storage*) {
        Screens screens(gui);
        screens.report(UpdateExecutorSceneInstall, "Extracting resources", 100);
        // The tick is read before both Success reports. Their combined hold must be at least 3000
        // ms of virtual time, which is 1.5 s for each report.
        uint32_t start = mivo_get_tick();
        screens.report(UpdateExecutorSceneSuccess, "Restarting...", 100);
        screens.report(UpdateExecutorSceneSuccess, "Restarting...", 100);
        EXPECT_GE(mivo_get_tick() - start, 3000u) << "two completion reports hold the screen 1.5 s each";
        Shot first = shot();
        expect_golden(first, "success_phase_a");
        // 1000 / 12 = 83 ms is one frame at 12 fps, and both spinners must have changed in that
        // time.
        settle(1000 / 12);  // one spinner frame later
        Shot second = shot();
        expect_golden(second, "success_phase_b");
        EXPECT_NE(first.back, second.back);
        EXPECT_NE(first.front, second.front);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.crash, "") << r.log;
}

TEST_F(ScreensTest, FailureShowsTheDescriptionAndTheMessageWithItsCode) {
    auto r = run(&card_, [](Gui* gui, Storage*) {
        Screens screens(gui);
        screens.report(UpdateExecutorSceneInstall, "Writing flash", 45);
        // The two-line status string is what the golden `fail_flash_write` must show.
        screens.report(UpdateExecutorSceneFail, "Flash write error\n#[3-45]", 45);
        expect_golden(shot(), "fail_flash_write");
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.crash, "") << r.log;
}

// ---- fall-backs -----------------------------------------------------------------------------------

TEST(ScreensFallback, MissingSpinnersShowTheLoadErrorIcon) {
    storage_test::CardImage card;
    make_card(card, {.fonts = true, .animations = false});
    Shot missing;
    auto r = run(&card, [&](Gui* gui, Storage*) {
        Screens screens(gui);
        screens.report(UpdateExecutorSceneSuccess, "Restarting...", 100);
        // `missing` is captured by reference so that the second run below can compare its frames
        // with these.
        missing = shot();
        expect_golden(missing, "success_spinners_missing");
    });
    EXPECT_TRUE(r.finished) << r.log;
    // This run checks only `finished` and the "Load error" log line.
    EXPECT_NE(r.log.find("Load error"), std::string::npos);

    // A corrupt file (cut short) is refused the same way.
    storage_test::CardImage corrupt;
    make_card(corrupt, {.fonts = true, .animations = false});
    corrupt.tool("mkdir -p " + corrupt.path() + " /ext/shared/animations");
    for (const char* name : {"spinner_back_16x16.anim", "spinner_front_8x8.anim"}) {
        // The files exist but hold a short text body that is not a valid animation. Both displays
        // must then match the missing-file frames exactly.
        corrupt.put(std::string("/ext/shared/animations/") + name, "bicycle0 cut short");
    }
    auto c = run(&corrupt, [&](Gui* gui, Storage*) {
        Screens screens(gui);
        screens.report(UpdateExecutorSceneSuccess, "Restarting...", 100);
        Shot s = shot();
        EXPECT_TRUE(same_region(s.back, missing.back));
        EXPECT_TRUE(same_region(s.front, missing.front));
        expect_golden(s, "success_spinners_missing");
    });
    EXPECT_TRUE(c.finished) << c.log;
    EXPECT_EQ(c.crash, "") << c.log;
}

// The card font of a label (the 14-pixel title font) and the back theme's
// large font are read from the card; without them the 5-pixel font stands in.
void card_font_screen(Gui* gui) {
    // Builds two labels on the back main root under the GUI lock. One names a card font path
    // directly, and one asks for the large size.
    gui_lock(gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack);
    Label* title = label_alloc(root);
    label_set_font(title, "/ext/shared/fonts/dorv_regular_14.font");
    label_set_text(title, "Installing");
    Label* large = label_alloc(root);
    label_set_text_font_size(large, LabelFontSizeLarge);
    label_set_text(large, "Restarting device...");
    widget_set_align(label_get_base(large), AlignBottomLeft);
    gui_unlock(gui);
}

TEST(ScreensFallback, CardFontsMissingGiveTheFivePixelFontWithAWarning) {
    storage_test::CardImage with_fonts;
    make_card(with_fonts);
    auto a = run(&with_fonts, [](Gui* gui, Storage*) {
        card_font_screen(gui);
        EXPECT_BACK_GOLDEN(shot().back, "card_fonts_present_back");
    });
    EXPECT_TRUE(a.finished) << a.log;
    // With the fonts present, no "failed to load" line may appear anywhere in the log.
    EXPECT_EQ(a.log.find("failed to load"), std::string::npos) << a.log;

    storage_test::CardImage without;
    make_card(without, {.fonts = false, .animations = true});
    auto b = run(&without, [](Gui* gui, Storage*) {
        card_font_screen(gui);
        EXPECT_BACK_GOLDEN(shot().back, "card_fonts_missing_back");
    });
    EXPECT_TRUE(b.finished) << b.log;
    // The large-size label never names a path, yet a warning is expected for `dorv_bold_10.font`
    // as well as for the title's `dorv_regular_14.font`.
    EXPECT_NE(b.log.find("Font \"/ext/shared/fonts/dorv_bold_10.font\" failed to load, using default"),
              std::string::npos)
        << b.log;
    EXPECT_NE(b.log.find("Font \"/ext/shared/fonts/dorv_regular_14.font\" failed to load, using default"),
              std::string::npos);
}

}  // namespace
