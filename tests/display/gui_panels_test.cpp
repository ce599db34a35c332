// The install screen end to end: the product's storage, power, both display
// services and the GUI in one image, a client that drives the update screens
// the way the executor does, and the panel models at the ends of the wires.
// What the models show must equal the GUI's own golden images of the same
// screens (tests/gui/golden) at the level where both mean the same thing: the
// SSD1320's 16 grey levels against the golden's L8 packed to 4 bits, and each
// LED's PWM value against the golden's byte through the firmware's gamma table.
#include <gtest/gtest.h>

#include <applications.h>
#include <chip.h>
#include <front_display/front_display.h>
#include <front_display/front_display_encode.h>
#include <gui/gui.h>
#include <led_matrix.h>
#include <machine.h>
#include <mivo/core.h>
#include <power/power.h>
#include <back_display/back_display.h>
#include <font_registry/font_registry.h>
#include <ssd1320.h>
#include <storage/storage_service.h>
#include <update_executor/update_executor_scenes.h>
#include <vantrel_boot.h>

#include <stb/stb_image.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace vd = vantrel_devices;

namespace {

struct Step {
    const char* status;  // nullptr: before the first report
    uint8_t percent;
    const char* golden;
};
const Step kSteps[] = {
    {nullptr, 0, "install_before_first_report"},
    {"Loading update manifest", 0, "install_0"},
    {"Writing flash", 37, "install_37"},
    {"Extracting resources", 100, "install_100"},
};
constexpr size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

struct Seen {
    std::vector<uint8_t> back_levels;  // 160 x 80, 0..15
    std::vector<uint16_t> front_pwm;   // 72 x 16 x 3, in the frame's byte order (blue, green, red)
    bool back_lit = false;
};

vd::Ssd1320* g_back = nullptr;
vd::LedMatrix* g_front = nullptr;
Seen g_seen[kStepCount];

// The executor's part in front of the scenes, step by step; after each step
// the panels get time to show it (one GUI tick, the back panel's next frame
// pulse, one front upload) before the models are read.
int32_t screens_client(void*) {
    UpdateExecutorSceneContext ctx{};
    ctx.gui = static_cast<Gui*>(mivo_record_open(RECORD_GUI));
    ctx.scene_manager = scene_manager_alloc(&update_executor_scenes, UpdateExecutorSceneCount, &ctx);
    gui_lock(ctx.gui);
    GuiLayer* layer = gui_get_layer(ctx.gui, GuiLayerIdMain);
    ctx.back_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    ctx.front_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    gui_unlock(ctx.gui);
    scene_manager_next_scene(ctx.scene_manager, UpdateExecutorSceneInstall);
    // The front panel's start-up fade ends within half a second of power-on.
    mivo_delay_ms(1000);
    for (size_t i = 0; i < kStepCount; i++) {
        if (kSteps[i].status) {
            ctx.update_status = kSteps[i].status;
            ctx.update_percent = kSteps[i].percent;
            scene_manager_handle_custom_event(ctx.scene_manager, 0);
        }
        mivo_delay_ms(200);
        Seen& seen = g_seen[i];
        seen.back_lit = g_back->picture().lit;
        seen.back_levels = g_back->picture().level;
        for (int y = 0; y < vd::LedMatrix::kHeight; y++)
            for (int x = 0; x < vd::LedMatrix::kWidth; x++)
                for (int c = 0; c < 3; c++) seen.front_pwm.push_back(g_front->pwm(x, y, c));
    }
    MIVO_LOG_I("ScreensClient", "Screens done");
    for (;;) mivo_delay_ms(1000);
}

}  // namespace

extern "C" {
const VantrelInternalApplication VANTREL_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, VantrelInternalApplicationFlagDefault},
    {power_srv_app, "PowerSrv", "power_srv", 2048, VantrelInternalApplicationFlagDefault},
    {back_display_srv, "BackDisplaySrv", "back_display", 4096, VantrelInternalApplicationFlagDefault},
    {front_display_srv, "FrontDisplaySrv", "front_display", 4096, VantrelInternalApplicationFlagDefault},
    {gui_srv, "Gui", "gui", 8192, VantrelInternalApplicationFlagDefault},
    {screens_client, "ScreensClient", "screens_client", 4096, VantrelInternalApplicationFlagDefault},
};
const size_t VANTREL_SERVICES_COUNT = sizeof(VANTREL_SERVICES) / sizeof(VANTREL_SERVICES[0]);
const VantrelInternalOnStartHook VANTREL_ON_SYSTEM_START[] = {{font_registry_startup, 1024}};
const size_t VANTREL_ON_SYSTEM_START_COUNT = 1;
}

namespace {

std::vector<uint8_t> load_golden(const std::string& name, int channels) {
    const std::string path = std::string(GUI_GOLDEN_DIR) + "/" + name + ".png";
    int w = 0, h = 0, n = 0;
    unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, channels);
    if (!data) return {};
    std::vector<uint8_t> out(data, data + static_cast<size_t>(w) * h * channels);
    stbi_image_free(data);
    return out;
}

// Where two pictures first differ, for the failure message.
template <typename T>
std::string first_difference(const std::vector<T>& seen, const std::vector<T>& want, int width, int channels) {
    if (seen.size() != want.size()) return "sizes " + std::to_string(seen.size()) + " and " + std::to_string(want.size());
    for (size_t i = 0; i < seen.size(); i++) {
        if (seen[i] == want[i]) continue;
        const size_t pixel = i / static_cast<size_t>(channels);
        return "first difference at x " + std::to_string(pixel % static_cast<size_t>(width)) + ", y " +
               std::to_string(pixel / static_cast<size_t>(width)) + ": " + std::to_string(seen[i]) + " instead of " +
               std::to_string(want[i]);
    }
    return "";
}

TEST(GuiPanels, TheInstallScreenOnThePanelsIsTheGuisOwnPicture) {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-gui-panels-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "state");
    const std::string card = (dir / "state" / "card.img").string();
    ASSERT_EQ(std::system((std::string(VANTREL_CARD) + " create " + card + " --size 512M --force --shared " +
                           VANTREL_ASSETS + " >/dev/null 2>&1")
                              .c_str()),
              0);

    vd::Ssd1320 back;
    vd::LedMatrix front;
    g_back = &back;
    g_front = &front;
    vantrel_sim::MachineOptions options;
    options.state_dir = (dir / "state").string();
    options.echo_log = false;
    options.back_panel = &back;
    options.front_panel = &front;
    options.stop_after_line = "Screens done";
    options.stop_after_line_ms = 0;
    options.stop_at_ms = 20000;
    const auto r = vantrel_sim::machine_run(options, Reset_Handler);
    ASSERT_NE(r.log.find("Screens done"), std::string::npos) << r.log;

    uint16_t lut[256];
    front_display_gamma_lut_generate(lut, 100, FRONT_DISPLAY_GAMMA);
    for (size_t i = 0; i < kStepCount; i++) {
        SCOPED_TRACE(kSteps[i].golden);
        const std::vector<uint8_t> back_golden = load_golden(std::string(kSteps[i].golden) + "_back", 1);
        const std::vector<uint8_t> front_golden = load_golden(std::string(kSteps[i].golden) + "_front", 3);
        ASSERT_EQ(back_golden.size(), 160u * 80u);
        ASSERT_EQ(front_golden.size(), 72u * 16u * 3u);

        std::vector<uint8_t> back_want;
        for (uint8_t l8 : back_golden) back_want.push_back(static_cast<uint8_t>(l8 >> 4));
        EXPECT_TRUE(g_seen[i].back_lit);
        EXPECT_EQ(first_difference(g_seen[i].back_levels, back_want, 160, 1), "");

        // The golden is red, green, blue; the frame (and the LED channels) blue, green, red.
        std::vector<uint16_t> front_want;
        for (size_t p = 0; p < front_golden.size(); p += 3)
            for (int c = 2; c >= 0; c--) front_want.push_back(lut[front_golden[p + static_cast<size_t>(c)]]);
        EXPECT_EQ(first_difference(g_seen[i].front_pwm, front_want, 72, 3), "");
    }
    // The steps differ from one another, so the panels followed each one.
    EXPECT_NE(g_seen[0].back_levels, g_seen[2].back_levels);
    EXPECT_NE(g_seen[1].front_pwm, g_seen[3].front_pwm);
    fs::remove_all(dir);
}

}  // namespace
