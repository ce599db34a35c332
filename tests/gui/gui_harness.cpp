#include "gui_harness.h"

#include <font_registry/font_registry.h>
#include <mivo/core.h>
#include <storage/storage_service.h>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core_machine.h"
#include "hal_machine.h"

// ---- stand-ins for the power and display services -------------------------------------

struct FrontDisplaySrv {
    // Only the addresses of `g_front` and `g_back` matter: they are published as records, and each
    // draw function checks its argument against them.
    int unused;
};
struct BackDisplaySrv {
    int unused;
};

namespace {
// The draw functions run on the GUI thread while the test body reads frames from its own thread,
// so every access to `g_frames` takes this mutex.
std::mutex g_frames_mutex;
gui_test::Frames g_frames;
FrontDisplaySrv g_front;
BackDisplaySrv g_back;
// Only its address is used, as the object behind the "power" record.
int g_power;
}  // namespace

extern "C" {

void front_display_draw(FrontDisplaySrv* front, const uint8_t* frame) {
    mivo_check(front == &g_front);
    std::lock_guard<std::mutex> lock(g_frames_mutex);
    g_frames.front.emplace_back(frame, frame + 72 * 16 * 3);
}

void back_display_draw(BackDisplaySrv* back, const uint8_t* frame) {
    mivo_check(back == &g_back);
    std::lock_guard<std::mutex> lock(g_frames_mutex);
    // Copies 160 × 80 = 12800 bytes, one grey byte per pixel; this must agree with the width and
    // height reported below.
    g_frames.back.emplace_back(frame, frame + 160 * 80);
}

uint32_t back_display_get_width(void) {
    return 160;
}

uint32_t back_display_get_height(void) {
    return 80;
}

}  // extern "C"

namespace gui_test {

// Returns a copy, so callers can inspect it while the GUI thread keeps appending.
Frames frames() {
    std::lock_guard<std::mutex> lock(g_frames_mutex);
    return g_frames;
}

size_t front_draws() {
    std::lock_guard<std::mutex> lock(g_frames_mutex);
    return g_frames.front.size();
}

size_t back_draws() {
    std::lock_guard<std::mutex> lock(g_frames_mutex);
    return g_frames.back.size();
}

void make_card(storage_test::CardImage& card, const CardContents& contents) {
    const std::string assets = VANTREL_ASSETS;
    // With both fonts and animations the whole assets directory is shared in one create call.
    // Otherwise a plain product card is made and only the listed files are copied, so with both
    // flags off the card holds no shared files.
    if (contents.fonts && contents.animations) {
        // The card tool's own way of giving a card its shared files.
        card.tool("create " + card.path() + " --size 512M --force --shared " + assets);
        return;
    }
    card.create_product("512M");
    if (contents.fonts) {
        card.tool("mkdir -p " + card.path() + " /ext/shared/fonts");
        for (const char* f : {"dorv_bold_10.font", "dorv_regular_14.font", "dorv_regular_5.font",
                              "dorv_regular_7.font", "dorv_regular_9.font"}) {
            card.tool("put " + card.path() + " " + assets + "/fonts/" + f + " /ext/shared/fonts/" + f);
        }
    }
    if (contents.animations) {
        card.tool("mkdir -p " + card.path() + " /ext/shared/animations");
        for (const char* a : {"spinner_back_16x16.anim", "spinner_front_8x8.anim"}) {
            card.tool("put " + card.path() + " " + assets + "/animations/" + a + " /ext/shared/animations/" + a);
        }
    }
}

void settle(uint32_t ms) {
    mivo_delay_ms(ms);
}

namespace {

// Runs at the start of each run, so draw counts and "last frame" refer only to the current run.
void clear_frames() {
    std::lock_guard<std::mutex> lock(g_frames_mutex);
    g_frames = Frames{};
}

// The stand-in records, the font registry and the GUI thread; returns the
// GUI once it is published and has drawn its first frames.
Gui* start_gui() {
    mivo_record_create("power", &g_power);
    mivo_record_create("front_display", &g_front);
    mivo_record_create("back_display", &g_back);
    font_registry_startup();
    MivoThread* thread = mivo_thread_alloc_service("Gui", 8192, gui_srv, nullptr);
    mivo_thread_set_appid(thread, "gui");
    mivo_thread_start(thread);
    Gui* gui = static_cast<Gui*>(mivo_record_open(RECORD_GUI));
    settle(50);
    return gui;
}

}  // namespace

// The body runs on a 16384-byte stack. `finished` is set only after `body` returns, so a run
// stopped by a failed check leaves it false, and its reason is taken from the log.
Result run_bare(const std::function<void(Gui*)>& body) {
    clear_frames();
    Result result;
    hal_test::RunOptions options;
    options.stack_size = 16384;
    auto run = hal_test::run(
        [&] {
            MivoThread* service = mivo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
            mivo_thread_set_appid(service, "storage");
            mivo_thread_start(service);
            mivo_record_open(RECORD_STORAGE);
            Gui* gui = start_gui();
            body(gui);
            // Balances the open in `start_gui`; it is reached only if the body returns.
            mivo_record_close(RECORD_GUI);
            result.finished = true;
        },
        options);
    // The log and crash reason are filled whether or not the body finished.
    result.log = run.log;
    result.crash = core_test::crash_reason(run.log);
    return result;
}

Result run(const storage_test::CardImage* card, const std::function<void(Gui*, Storage*)>& body) {
    clear_frames();
    Result result;
    auto storage_run = storage_test::run(card, [&](Storage* storage) {
        Gui* gui = start_gui();
        body(gui, storage);
        mivo_record_close(RECORD_GUI);
        result.finished = true;
    });
    result.log = storage_run.log;
    result.crash = core_test::crash_reason(storage_run.log);
    return result;
}

// ---- golden images -----------------------------------------------------------------------

namespace {

// When `VANTREL_UPDATE_GOLDENS` is "1", the golden is written and "" is returned without
// comparing. Otherwise the golden is loaded with `channels` components forced, and `gn`, the
// file's own channel count, is not checked. For example, a back frame compares 160 × 80 × 1 =
// 12800 bytes.
std::string compare(const std::vector<uint8_t>& pixels, int w, int h, int channels, const std::string& name) {
    const std::string golden = std::string(GUI_GOLDEN_DIR) + "/" + name + ".png";
    const char* update = std::getenv("VANTREL_UPDATE_GOLDENS");
    if (update && std::string(update) == "1") {
        std::filesystem::create_directories(GUI_GOLDEN_DIR);
        stbi_write_png(golden.c_str(), w, h, channels, pixels.data(), w * channels);
        return "";
    }
    int gw = 0, gh = 0, gn = 0;
    unsigned char* data = stbi_load(golden.c_str(), &gw, &gh, &gn, channels);
    std::string message;
    if (!data) {
        message = "missing golden " + golden;
    } else if (gw != w || gh != h ||
               std::vector<uint8_t>(data, data + size_t(w) * h * channels) != pixels) {
        message = "differs from " + golden;
    }
    // The golden buffer is freed on every path before any file is written.
    if (data) stbi_image_free(data);
    if (!message.empty()) {
        std::filesystem::create_directories(GUI_OUT_DIR);
        const std::string actual = std::string(GUI_OUT_DIR) + "/" + name + ".actual.png";
        stbi_write_png(actual.c_str(), w, h, channels, pixels.data(), w * channels);
        message += "; actual image: " + actual;
    }
    return message;
}

}  // namespace

// Front frames are stored blue, green, red, so bytes 0 and 2 of each pixel are swapped for the
// PNG. For example, a stored 0x10, 0x20, 0x30 becomes 0x30, 0x20, 0x10. An empty shot fails the
// size check as "no front frame".
std::string check_front(const std::vector<uint8_t>& frame, const std::string& name) {
    if (frame.size() != 72 * 16 * 3) return "no front frame";
    std::vector<uint8_t> rgb(frame.size());
    for (size_t i = 0; i < frame.size(); i += 3) {
        rgb[i] = frame[i + 2];
        rgb[i + 1] = frame[i + 1];
        rgb[i + 2] = frame[i];
    }
    return compare(rgb, 72, 16, 3, name);
}

std::string check_back(const std::vector<uint8_t>& frame, const std::string& name) {
    // The back is compared as a single-channel grey image of 12800 bytes.
    if (frame.size() != 160 * 80) return "no back frame";
    return compare(frame, 160, 80, 1, name);
}

}  // namespace gui_test
