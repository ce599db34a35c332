/*
 * Implements the harness declared in the header. LibScope resets the virtual clock and log, starts
 * the library and hooks its tick and log callbacks; the fixtures build it before any TestDisplay
 * or MemFs. TestDisplay hands its own full-frame buffer to the library in direct mode, and
 * flush_cb records each flushed area and acknowledges it at once, so refresh finishes inside
 * lv_refr_now. MemFs answers lv_fs calls from its in-memory map, and check_golden and check_image
 * turn the frame buffer into PNG rows and compare them with a file through stb.
 */
#include "gfx_harness.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

extern "C" {
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
}

namespace gfx {
namespace {

// Only set_time and advance change this clock besides LibScope, which resets it to 0, so the
// library's time stands still unless a test moves it.
uint32_t g_time = 0;
uint32_t tick_cb() { return g_time; }
std::vector<std::string> g_log;
void log_cb(lv_log_level_t, const char* line) { g_log.emplace_back(line); }

// The user data is the TestDisplay set in create; acknowledging the flush right away keeps the
// refresh synchronous.
void flush_cb(lv_display_t* disp, const lv_area_t* area, uint8_t* px) {
    auto* d = static_cast<TestDisplay*>(lv_display_get_user_data(disp));
    d->flushes.push_back({*area, px});
    lv_display_flush_ready(disp);
}

// Every format other than L8 counts as three bytes per pixel, as in RGB888.
int channels(lv_color_format_t cf) { return cf == LV_COLOR_FORMAT_L8 ? 1 : 3; }

// The display's pixels as PNG rows (RGB order for colour displays).
std::vector<uint8_t> to_png_pixels(const TestDisplay& d) {
    int ch = channels(d.cf);
    std::vector<uint8_t> out(static_cast<size_t>(d.w) * d.h * ch);
    for (int32_t y = 0; y < d.h; ++y) {
        for (int32_t x = 0; x < d.w; ++x) {
            size_t o = (static_cast<size_t>(y) * d.w + x) * ch;
            if (ch == 1) {
                out[o] = d.buf[static_cast<size_t>(y) * d.w + x];
            } else {
                // The buffer holds each pixel as B, G, R; it is swapped into R, G, B order, so
                // bytes 10, 20, 30 become 30, 20, 10. rgb_at reads pixels the same way.
                const uint8_t* p = &d.buf[(static_cast<size_t>(y) * d.w + x) * 3];
                out[o] = p[2];
                out[o + 1] = p[1];
                out[o + 2] = p[0];
            }
        }
    }
    return out;
}

// Points into a MemFs::files entry; pos never exceeds the data size, because seeks clamp it and
// reads stop at the end.
struct MemFile {
    const std::string* data;
    uint32_t pos;
};

void* mem_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t) {
    auto* fs = static_cast<MemFs*>(drv->user_data);
    // Paths are recorded even when the file is missing, so tests can check which paths the library
    // asked for.
    fs->opened.push_back(path);
    auto it = fs->files.find(path);
    if (it == fs->files.end()) return nullptr;
    // The handle is heap-allocated and freed in mem_close; the string it points at stays valid
    // while its map entry is not erased.
    return new MemFile{&it->second, 0};
}
lv_fs_res_t mem_close(lv_fs_drv_t*, void* f) {
    delete static_cast<MemFile*>(f);
    return LV_FS_RES_OK;
}
lv_fs_res_t mem_read(lv_fs_drv_t*, void* fp, void* buf, uint32_t btr, uint32_t* br) {
    auto* f = static_cast<MemFile*>(fp);
    // Reads stop at the end: with size 10, pos 8 and btr 5 only 2 bytes are copied, and at the end
    // 0 bytes are returned with OK.
    uint32_t n = std::min<uint32_t>(btr, static_cast<uint32_t>(f->data->size()) - f->pos);
    std::copy_n(f->data->data() + f->pos, n, static_cast<char*>(buf));
    f->pos += n;
    *br = n;
    return LV_FS_RES_OK;
}
lv_fs_res_t mem_seek(lv_fs_drv_t*, void* fp, uint32_t pos, lv_fs_whence_t whence) {
    auto* f = static_cast<MemFile*>(fp);
    uint32_t size = static_cast<uint32_t>(f->data->size());
    uint32_t base = whence == LV_FS_SEEK_SET ? 0 : whence == LV_FS_SEEK_CUR ? f->pos : size;
    // Seeking past the end lands on it: with size 10, a SET seek to 15 leaves pos at 10.
    f->pos = std::min(base + pos, size);
    return LV_FS_RES_OK;
}
lv_fs_res_t mem_tell(lv_fs_drv_t*, void* fp, uint32_t* pos) {
    *pos = static_cast<MemFile*>(fp)->pos;
    return LV_FS_RES_OK;
}
// Tests clear ready to make the drive report that it is not ready.
bool mem_ready(lv_fs_drv_t* drv) { return static_cast<MemFs*>(drv->user_data)->ready; }

}  // namespace

void MemFs::install(char letter) {
    lv_fs_drv_init(&drv);
    drv.letter = letter;
    drv.open_cb = mem_open;
    drv.close_cb = mem_close;
    drv.read_cb = mem_read;
    drv.seek_cb = mem_seek;
    drv.tell_cb = mem_tell;
    drv.ready_cb = mem_ready;
    // The callbacks cast user_data back to this MemFs, so the object must stay in place while the
    // driver is registered.
    drv.user_data = this;
    lv_fs_drv_register(&drv);
}

void set_time(uint32_t ms) { g_time = ms; }
void advance(uint32_t ms) { g_time += ms; }
uint32_t now() { return g_time; }
const std::vector<std::string>& log_lines() { return g_log; }

// Each scope starts at time 0 with an empty log.
LibScope::LibScope() {
    g_time = 0;
    g_log.clear();
    lv_init();
    lv_tick_set_cb(tick_cb);
    lv_log_register_print_cb(log_cb);
}

LibScope::~LibScope() {
    // The library is shut down while the tick and log hooks are still attached.
    lv_deinit();
    lv_tick_set_cb(nullptr);
    lv_log_register_print_cb(nullptr);
}

void TestDisplay::create(int32_t width, int32_t height, lv_color_format_t format, uint8_t fill) {
    w = width;
    h = height;
    cf = format;
    // In direct mode the library renders straight into buf, so after a refresh it holds the whole
    // frame and the recorded px pointers point into it; buf must not be resized after this call.
    buf.assign(static_cast<size_t>(width) * height * lv_color_format_get_size(format), fill);
    disp = lv_display_create(width, height);
    lv_display_set_user_data(disp, this);
    lv_display_set_flush_cb(disp, flush_cb);
    lv_display_set_color_format(disp, format);
    lv_display_set_buffers(disp, buf.data(), nullptr, static_cast<uint32_t>(buf.size()),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
}

size_t TestDisplay::refresh() {
    // Records are cleared first, so the count covers only this refresh.
    flushes.clear();
    lv_refr_now(disp);
    return flushes.size();
}

size_t TestDisplay::refresh_all() {
    lv_obj_invalidate(screen());
    // the bottom layer spans the whole display, whatever the screen's size
    lv_obj_invalidate(lv_display_get_layer_bottom(disp));
    return refresh();
}

// There is no bounds check; callers keep x and y inside the display.
uint8_t l8_at(const TestDisplay& d, int32_t x, int32_t y) { return d.buf[static_cast<size_t>(y) * d.w + x]; }

lv_color_t rgb_at(const TestDisplay& d, int32_t x, int32_t y) {
    const uint8_t* p = &d.buf[(static_cast<size_t>(y) * d.w + x) * 3];
    return lv_color_make(p[2], p[1], p[0]);
}

std::string check_golden(const TestDisplay& d, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path golden = fs::path(GFX_GOLDEN_DIR) / (name + ".png");
    const char* update = std::getenv("VANTREL_UPDATE_GOLDENS");
    // Update mode writes the golden image and returns an empty string, which counts as a match,
    // without comparing anything.
    if (update && std::string(update) == "1") {
        const int ch = channels(d.cf);
        std::vector<uint8_t> actual = to_png_pixels(d);
        fs::create_directories(golden.parent_path());
        if (!stbi_write_png(golden.string().c_str(), d.w, d.h, ch, actual.data(), d.w * ch))
            return "cannot write " + golden.string();
        return {};
    }
    return check_image(d, golden.string(), name);
}

std::string check_image(const TestDisplay& d, const std::string& png_path, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path golden = png_path;
    const int ch = channels(d.cf);
    std::vector<uint8_t> actual = to_png_pixels(d);
    int gw = 0, gh = 0, gch = 0;
    // The golden image is converted to the display's channel count; the result is null when the
    // file is missing or unreadable.
    unsigned char* g = stbi_load(golden.string().c_str(), &gw, &gh, &gch, ch);
    const fs::path out_dir = fs::path(GFX_OUT_DIR);
    fs::create_directories(out_dir);
    const fs::path actual_png = out_dir / (name + ".actual.png");
    const fs::path diff_png = out_dir / (name + ".diff.png");
    // The actual image is written before comparing and is removed only on an exact match.
    stbi_write_png(actual_png.string().c_str(), d.w, d.h, ch, actual.data(), d.w * ch);
    std::ostringstream msg;
    if (g == nullptr) {
        msg << "golden image " << golden << " is missing; actual image written to " << actual_png
            << " (run with VANTREL_UPDATE_GOLDENS=1 to create it)";
        return msg.str();
    }
    std::string result;
    if (gw != d.w || gh != d.h) {
        msg << "golden " << golden << " is " << gw << "x" << gh << ", display is " << d.w << "x" << d.h
            << "; actual image in " << actual_png;
        result = msg.str();
    } else {
        // diff: red where pixels differ, dimmed grey copy of the golden elsewhere
        std::vector<uint8_t> diff(static_cast<size_t>(d.w) * d.h * 3);
        size_t bad = 0;
        for (int32_t i = 0; i < d.w * d.h; ++i) {
            bool same = std::equal(&actual[static_cast<size_t>(i) * ch], &actual[static_cast<size_t>(i) * ch] + ch,
                                   &g[static_cast<size_t>(i) * ch]);
            // The dimmed grey value is the golden image's first channel divided by 4, e.g. 200
            // becomes 50.
            uint8_t lum = static_cast<uint8_t>(g[static_cast<size_t>(i) * ch] / 4);
            diff[static_cast<size_t>(i) * 3] = same ? lum : 255;
            diff[static_cast<size_t>(i) * 3 + 1] = same ? lum : 0;
            diff[static_cast<size_t>(i) * 3 + 2] = same ? lum : 0;
            if (!same) ++bad;
        }
        if (bad) {
            stbi_write_png(diff_png.string().c_str(), d.w, d.h, 3, diff.data(), d.w * 3);
            msg << bad << " pixels differ from " << golden << "; actual: " << actual_png << ", diff: " << diff_png;
            result = msg.str();
        } else {
            fs::remove(actual_png);
        }
    }
    stbi_image_free(g);
    return result;
}

}  // namespace gfx
