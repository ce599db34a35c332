// The GUI service on the virtual board: input routing through layers and
// widgets, flushes, the back's main root, fatal checks, the font registry
// with card fonts, the modules' edge cases, and the graphics library's OS
// layer and file-system driver.
#include <gtest/gtest.h>

#include <font_registry/font_registry.h>
#include <gui/modules/anim_player.h>
#include <gui/modules/flex_layout.h>
#include <gui/modules/image.h>
#include <gui/modules/label.h>
#include <gui/widget.h>
#include <lvgl_addons/lv_storage_fs.h>
#include <mivo/core.h>

#include <map>
#include <string>

#include "gui_harness.h"

using namespace gui_test;

namespace {

// ---- input -------------------------------------------------------------------------------------

std::string g_seen;
// Maps each widget made by `add` to its one-letter name and whether its feed consumes. It is
// cleared at the test's start, and entries are never removed.
std::map<Widget*, std::pair<char, bool>> g_widgets;  // name, consumes

// Appends the widget's name to `g_seen` and returns its consume flag. `at` throws for a widget
// that was not registered through `add`.
bool feed(Widget* widget, const InputEvent*) {
    auto [name, consumes] = g_widgets.at(widget);
    g_seen += name;
    return consumes;
}

// The context is a NUL-terminated name that is appended whole. The callback consumes only when the
// name starts with 'U'.
bool user_input(const InputEvent*, void* context) {
    const char* name = static_cast<const char*>(context);
    g_seen += name;
    return name[0] == 'U';  // upper case consumes
}

Widget* add(Widget* parent, char name, bool consumes) {
    Widget* w = widget_alloc(parent);
    widget_set_input_feed_callback(w, feed);
    g_widgets[w] = {name, consumes};
    return w;
}

Widget* root(Gui* gui, GuiLayerId layer, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(gui, layer), display);
}

// Clears the trace, sends one event, and requires the GUI to accept it. It then waits 20 ms so the
// GUI thread can route the event, and returns the letters in visiting order.
std::string send(Gui* gui, InputKey key, InputType type) {
    g_seen.clear();
    InputEvent event{key, type, 0, 1};
    EXPECT_TRUE(gui_send_input(gui, &event));
    settle(20);
    return g_seen;
}

TEST(GuiInput, LayersInOrderWidgetsBeforeCallbacksFirstConsumerStops) {
    g_widgets.clear();
    auto r = run_bare([](Gui* gui) {
        gui_lock(gui);
        // Main layer: a hidden widget with a consuming child, and on the back
        // a widget that passes and one with scrolling turned on.
        Widget* hidden = add(root(gui, GuiLayerIdMain, GuiDisplayIdFront), 'h', true);
        add(hidden, 'c', true);
        // The widget is hidden after its child is added, and the child 'c' is not seen either.
        widget_set_hidden(hidden, true);
        add(root(gui, GuiLayerIdMain, GuiDisplayIdBack), 'p', false);
        // Has no feed callback, so it never adds a letter; it matters only once scrolling is
        // turned on.
        Widget* scroller = widget_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        gui_unlock(gui);
        // Static, so the context pointers kept by the layers stay valid beyond this lambda. For
        // example, "stpmb" reads: system callback, top callback, main back widget, main callback,
        // bottom callback.
        static char top[] = "t", main_cb[] = "m", bottom[] = "b", system_cb[] = "s";
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdSystem), user_input, system_cb);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), user_input, top);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), user_input, main_cb);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdBottom), user_input, bottom);

        // Nobody consumes: every layer sees it, widgets before callbacks; hidden sees nothing.
        EXPECT_EQ(send(gui, InputKeyOk, InputTypeShort), "stpmb");
        // Scrolling off: an up press is not taken by the default handler.
        EXPECT_EQ(send(gui, InputKeyUp, InputTypeShort), "stpmb");
        gui_lock(gui);
        widget_set_scrollbar_mode(scroller, WidgetScrollBarModeAuto);
        gui_unlock(gui);
        // Scrolling on: the default handler takes up/down short presses only.
        EXPECT_EQ(send(gui, InputKeyUp, InputTypeShort), "stp");
        EXPECT_EQ(send(gui, InputKeyUp, InputTypeLong), "stpmb");

        // Two consuming siblings on the top layer (one per display) both get
        // it; the top layer's callback and everything below are skipped.
        gui_lock(gui);
        add(root(gui, GuiLayerIdTop, GuiDisplayIdFront), 'F', true);
        add(root(gui, GuiLayerIdTop, GuiDisplayIdBack), 'B', true);
        gui_unlock(gui);
        // 'F' consumes but 'B' is still visited, because siblings finish before the layer stops.
        // The top callback 't' and all lower layers are skipped.
        EXPECT_EQ(send(gui, InputKeyOk, InputTypeShort), "sFB");

        // A consuming callback on the system layer: nothing below sees it.
        static char system_consumes[] = "U";
        gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdSystem), user_input, system_cb);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdSystem), user_input, system_consumes);
        // The system callback now has context "U", so it consumes and nothing after it runs.
        EXPECT_EQ(send(gui, InputKeyOk, InputTypeShort), "U");
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.crash, "") << r.log;
}

// ---- rendering and flushes ---------------------------------------------------------------------------

TEST(GuiRender, EachRefreshedAreaSendsTheWholeFrameAndTheBackMainRootIs148Wide) {
    // The white fill covers the back main root. Column 147 is 0xFF on every row while columns 148
    // to 159 stay 0x00, so the root spans x = 0 to 147.
    auto r = run_bare([](Gui* gui) {
        gui_lock(gui);
        Widget* fill = widget_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        lv_obj_set_style_bg_opa(&fill->obj, LV_OPA_COVER, 0);
        lv_obj_set_style_bg_color(&fill->obj, lv_color_white(), 0);
        Label* left = label_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdFront));
        Label* right = label_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdFront));
        widget_set_align(label_get_base(right), AlignBottomRight);
        gui_unlock(gui);
        settle();
        // Pixel (x, y) of a back frame is byte `y * 160 + x`.
        std::vector<uint8_t> back = frames().back.back();
        for (int y = 0; y < 80; ++y) {
            EXPECT_EQ(back[y * 160 + 147], 0xFF) << y;
            for (int x = 148; x < 160; ++x) ASSERT_EQ(back[y * 160 + x], 0x00) << x << "," << y;
        }

        // Two far-apart changes in one refresh: two areas, two whole frames.
        size_t before = front_draws();
        gui_lock(gui);
        label_set_text(left, "A");
        label_set_text(right, "B");
        gui_unlock(gui);
        settle();
        Frames f = frames();
        ASSERT_EQ(f.front.size(), before + 2);
        EXPECT_EQ(f.front[before], f.front[before + 1]);
        EXPECT_NE(f.front[before], f.front[before - 1]);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.crash, "") << r.log;
}

TEST(GuiRender, LibraryLogLinesReachTheLogAtTheirLevel) {
    auto r = run_bare([](Gui* gui) {
        gui_lock(gui);
        lv_obj_t* image = lv_image_create(&root(gui, GuiLayerIdMain, GuiDisplayIdFront)->obj);
        lv_image_set_src(image, "\xEF\x80\x80");  // a symbol: refused with a warning
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
    // The expected line includes the colour reset escape. Its last three characters must be ')',
    // '\r', '\n', so the log's own line ending directly follows the library's text.
    size_t at = r.log.find("[W][Gui] \033[0m[Warn] lv_image_set_src: unsupported image source");
    ASSERT_NE(at, std::string::npos) << r.log;
    size_t end = r.log.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(r.log.substr(end - 2, 3), ")\r\n") << "the library's own newline is cut";
}

TEST(GuiChecks, OutOfRangeIdsStopTheSystem) {
    // `GuiLayerIdMax` is one past the last layer, so the check stops the run before `finished` is
    // set.
    auto layer = run_bare([](Gui* gui) { gui_get_layer(gui, GuiLayerIdMax); });
    EXPECT_FALSE(layer.finished);
    EXPECT_EQ(layer.crash, "mivo_check failed") << layer.log;
    auto display = run_bare([](Gui* gui) {
        gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdMax);
    });
    EXPECT_FALSE(display.finished);
    EXPECT_EQ(display.crash, "mivo_check failed") << display.log;
}

// ---- font registry ---------------------------------------------------------------------------------

class CardTest : public ::testing::Test {
protected:
    // Adds three copies of the bold 10 font under distinct paths, so each is a separate registry
    // entry. `short.font` holds only the first 100 bytes of that font.
    void SetUp() override {
        make_card(card_);
        const std::string font = std::string(VANTREL_ASSETS) + "/fonts/dorv_bold_10.font";
        card_.tool("mkdir -p " + card_.path() + " /ext/test");
        for (const char* name : {"a.font", "b.font", "c.font"}) {
            card_.tool("put " + card_.path() + " " + font + " /ext/test/" + name);
        }
        std::string bytes = storage_test::shell("head -c 100 " + font);
        card_.put("/ext/test/short.font", bytes);
    }
    storage_test::CardImage card_;
};

TEST_F(CardTest, FontRegistrySharesCountsAndFallsBack) {
    auto r = run(&card_, [](Gui* gui, Storage*) {
        gui_lock(gui);
        FontRegistry* reg = static_cast<FontRegistry*>(mivo_record_open(RECORD_FONT_REGISTRY));
        // Built in: the same font, never counted; unloading does nothing.
        const char* nine = "/ext/shared/fonts/dorv_regular_9.font";
        // A built-in path returns the compiled-in font each time. Its reference count stays 0, and
        // unloading it is accepted.
        EXPECT_EQ(font_registry_load_font(reg, nine), &lv_font_dorv_regular_9);
        EXPECT_EQ(font_registry_load_font(reg, nine), &lv_font_dorv_regular_9);
        font_registry_unload_font(reg, &lv_font_dorv_regular_9);
        EXPECT_EQ(font_registry_get_references(reg, nine), 0u);

        // Card fonts: loaded once, shared, destroyed with the last reference.
        const lv_font_t* a = font_registry_load_font(reg, "/ext/test/a.font");
        const lv_font_t* b = font_registry_load_font(reg, "/ext/test/b.font");
        const lv_font_t* c = font_registry_load_font(reg, "/ext/test/c.font");
        EXPECT_NE(a, &lv_font_dorv_regular_5);
        EXPECT_NE(a, b);
        // A second load of the same path returns the same pointer and raises the count to 2. Two
        // unloads bring it back to 0.
        EXPECT_EQ(font_registry_load_font(reg, "/ext/test/a.font"), a);
        EXPECT_EQ(font_registry_get_references(reg, "/ext/test/a.font"), 2u);
        font_registry_unload_font(reg, a);
        EXPECT_EQ(font_registry_get_references(reg, "/ext/test/a.font"), 1u);
        font_registry_unload_font(reg, a);
        EXPECT_EQ(font_registry_get_references(reg, "/ext/test/a.font"), 0u);
        // The entries moved around by that removal are intact.
        EXPECT_EQ(font_registry_get_references(reg, "/ext/test/b.font"), 1u);
        EXPECT_EQ(font_registry_get_references(reg, "/ext/test/c.font"), 1u);
        font_registry_unload_font(reg, c);
        font_registry_unload_font(reg, b);
        EXPECT_EQ(font_registry_get_references(reg, "/ext/test/b.font"), 0u);

        // Missing or cut-short files: the 5-pixel font, the map unchanged.
        EXPECT_EQ(font_registry_load_font(reg, "/ext/test/none.font"), &lv_font_dorv_regular_5);
        EXPECT_EQ(font_registry_load_font(reg, "/ext/test/none.font"), &lv_font_dorv_regular_5);
        EXPECT_EQ(font_registry_load_font(reg, "/ext/test/short.font"), &lv_font_dorv_regular_5);
        font_registry_unload_font(reg, &lv_font_dorv_regular_5);
        EXPECT_EQ(font_registry_get_references(reg, "/ext/test/none.font"), 0u);

        // A label switching fonts gives the first back and holds the second.
        Label* label = label_alloc(root(gui, GuiLayerIdMain, GuiDisplayIdBack));
        label_set_font(label, "/ext/test/a.font");
        label_set_font(label, "/ext/test/b.font");
        EXPECT_EQ(font_registry_get_references(reg, "/ext/test/a.font"), 0u);
        EXPECT_EQ(font_registry_get_references(reg, "/ext/test/b.font"), 1u);
        widget_free(label_get_base(label));
        EXPECT_EQ(font_registry_get_references(reg, "/ext/test/b.font"), 0u);
        mivo_record_close(RECORD_FONT_REGISTRY);
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.crash, "") << r.log;
    size_t warnings = 0;
    // `at` is advanced past each hit so that the same occurrence is not counted twice.
    for (size_t at = 0; (at = r.log.find("Font \"/ext/test/none.font\" failed to load, using default", at)) !=
                        std::string::npos;
         ++at) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 2u);
    EXPECT_NE(r.log.find("Font \"/ext/test/short.font\" failed to load, using default"), std::string::npos);
}

TEST(FontRegistryChecks, UnloadingAFontNeverHandedOutStopsTheSystem) {
    auto r = run_bare([](Gui*) {
        FontRegistry* reg = static_cast<FontRegistry*>(mivo_record_open(RECORD_FONT_REGISTRY));
        static lv_font_t stranger;
        // `stranger` was never returned by the registry, so unloading it stops the run with the
        // registry's message.
        font_registry_unload_font(reg, &stranger);
    });
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.crash, "Font provided to `unload` is not loaded in this FontRegistry") << r.log;
}

// ---- modules -----------------------------------------------------------------------------------------

int g_frame_calls;
uint32_t g_last_index;
void count_frames(AnimPlayer*, const AnimFileFrameInfo* info, void*) {
    ++g_frame_calls;
    g_last_index = info->index;
}

TEST_F(CardTest, ImagesAnimationPlayersAndFlexChildren) {
    auto r = run(&card_, [](Gui* gui, Storage*) {
        gui_lock(gui);
        Widget* back = root(gui, GuiLayerIdMain, GuiDisplayIdBack);
        Image* image = image_alloc(back);
        // A missing image makes `image_set_source` return false, and the image shows
        // `I_load_error_9x9`.
        EXPECT_FALSE(image_set_source(image, "/ext/shared/none.image"));
        EXPECT_EQ(image_get_source(image), &I_load_error_9x9);

        // A new child of a row fills its height until its size is set.
        FlexLayout* row = flex_layout_alloc(back, FlexLayoutTypeRow);
        widget_set_height(flex_layout_get_base(row), 30);
        Widget* child = widget_alloc(flex_layout_get_base(row));
        // The 100 % height resolves to the row's 30 pixels once the layout is updated.
        widget_set_size(child, 10, LV_PCT(100));
        lv_obj_update_layout(&row->obj);
        EXPECT_EQ(lv_obj_get_height(&child->obj), 30);

        const char* spinner = "/ext/shared/animations/spinner_back_16x16.anim";
        AnimPlayer* player = anim_player_alloc(back);
        anim_player_set_frame_callback(player, count_frames, nullptr);
        EXPECT_TRUE(anim_player_set_source(player, spinner));
        gui_unlock(gui);
        // 500 ms at 12 fps is about six frames, so at least five callbacks are required.
        settle(500);  // 12 fps: about six frames
        int after_first = g_frame_calls;
        EXPECT_GE(after_first, 5);
        uint32_t index = g_last_index;

        // The same path again neither reloads nor restarts.
        gui_lock(gui);
        // Still returns true for the same path. 90 ms is just over one 83 ms frame, so exactly one
        // more frame is expected, wrapping after 8 frames. A restart would show frame 0 instead.
        EXPECT_TRUE(anim_player_set_source(player, spinner));
        gui_unlock(gui);
        settle(90);
        EXPECT_NE(g_last_index, 0u);
        EXPECT_EQ(g_last_index, (index + 1) % 8);

        // Null stops and forgets it: no more frames.
        gui_lock(gui);
        // With no source, `anim_player_start` also returns false, and no callbacks follow in the
        // next 500 ms.
        EXPECT_FALSE(anim_player_set_source(player, nullptr));
        EXPECT_FALSE(anim_player_start(player));
        int stopped = g_frame_calls;
        gui_unlock(gui);
        settle(500);
        EXPECT_EQ(g_frame_calls, stopped);

        // A missing file: the load-error icon, and the player stays stopped.
        gui_lock(gui);
        // A missing file returns false. The player is then freed through its base widget.
        EXPECT_FALSE(anim_player_set_source(player, "/ext/shared/animations/none.anim"));
        widget_free(anim_player_get_base(player));
        gui_unlock(gui);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.crash, "") << r.log;
}

// ---- OS layer and file-system driver ---------------------------------------------------------------

lv_thread_sync_t g_sync;
// Signals after 100 ms of virtual time, so the main thread's second wait must block at least that
// long.
int32_t signal_later(void*) {
    mivo_delay_ms(100);
    lv_thread_sync_signal(&g_sync);
    return 0;
}

TEST_F(CardTest, ThreadSyncKeepsAnEarlySignalAndDriverPathsAndSeeks) {
    auto r = run(&card_, [](Gui*, Storage*) {
        lv_thread_sync_init(&g_sync);
        // The signal is given before any wait, so the first wait returns with no tick elapsed.
        lv_thread_sync_signal(&g_sync);
        uint32_t start = mivo_get_tick();
        EXPECT_EQ(lv_thread_sync_wait(&g_sync), LV_RESULT_OK);
        EXPECT_EQ(mivo_get_tick() - start, 0u) << "a signal given before the wait is kept";
        MivoThread* signaller = mivo_thread_alloc_ex("Signal", 2048, signal_later, nullptr);
        mivo_thread_start(signaller);
        EXPECT_EQ(lv_thread_sync_wait(&g_sync), LV_RESULT_OK);
        EXPECT_GE(mivo_get_tick() - start, 100u) << "a second wait blocks until the next signal";
        // The signalling thread is joined before it is freed.
        mivo_thread_join(signaller);
        mivo_thread_free(signaller);

        // With and without the drive letter: the same storage path.
        lv_fs_file_t with, without;
        // With and without the "C:" prefix, the path opens the same file, so the first 16 bytes
        // read must match.
        ASSERT_EQ(lv_fs_open(&with, "C:/ext/test/a.font", LV_FS_MODE_RD), LV_FS_RES_OK);
        ASSERT_EQ(lv_fs_open(&without, "/ext/test/a.font", LV_FS_MODE_RD), LV_FS_RES_OK);
        uint8_t x[16], y[16];
        uint32_t nx = 0, ny = 0;
        lv_fs_read(&with, x, sizeof(x), &nx);
        lv_fs_read(&without, y, sizeof(y), &ny);
        EXPECT_EQ(nx, 16u);
        EXPECT_EQ(memcmp(x, y, 16), 0);
        // From the end: within the file, and past its start (lands at 0).
        uint32_t pos = 1;
        EXPECT_EQ(lv_fs_seek(&with, 4, LV_FS_SEEK_END), LV_FS_RES_OK);
        lv_fs_tell(&with, &pos);
        EXPECT_GT(pos, 16u);
        EXPECT_EQ(lv_fs_seek(&with, 0x7FFFFFFF, LV_FS_SEEK_END), LV_FS_RES_OK);
        lv_fs_tell(&with, &pos);
        EXPECT_EQ(pos, 0u);
        lv_fs_close(&with);
        lv_fs_close(&without);
        // Existing files only, also for writing.
        lv_fs_file_t missing;
        // Opening for writing fails for a file that does not exist, so the driver creates no
        // files.
        EXPECT_NE(lv_fs_open(&missing, "/ext/test/new.txt", LV_FS_MODE_WR), LV_FS_RES_OK);
    });
    EXPECT_TRUE(r.finished) << r.log;
    EXPECT_EQ(r.crash, "") << r.log;
}

TEST(GuiOsal, ThreadsCannotBeDeleted) {
    auto r = run_bare([](Gui*) {
        lv_thread_t thread{};
        // Deleting an LVGL thread stops the run with the OS layer's message, so `finished` stays
        // false.
        lv_thread_delete(&thread);
    });
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.crash, "MivoOsal: Cannot delete threads") << r.log;
}

}  // namespace
