/*
 * Turns panel pictures into enlarged RGB images, PNG files and a live terminal view for PanelView.
 * A source's panel_changed() reaches the view, which fetches a fresh picture and ignores it when
 * it matches the last one kept. Otherwise it writes a numbered PNG through panel_write_png when a
 * folder is set, and draws or schedules a throttled terminal redraw. PNGs are encoded by
 * stb_image_write with zlib supplying the deflate step. finish() cancels any pending redraw,
 * writes each panel's current picture once more and draws a last time.
 */
#include "panel_view.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include <stdlib.h>
#include <zlib.h>

// The pictures' deflate stream comes from zlib at its fastest level: the
// writer's own compressor took a fifth of a whole demo update's CPU for the
// two hundred pictures it writes.
static unsigned char* panel_png_deflate(unsigned char* data, int data_len, int* out_len, int quality) {
    (void)quality;
    // The compression level is always the fastest one, whatever quality stb passes; nullptr is
    // returned when allocation or compression fails.
    uLongf size = compressBound(static_cast<uLong>(data_len));
    auto* out = static_cast<unsigned char*>(malloc(size));
    if (out == nullptr) return nullptr;
    if (compress2(out, &size, data, static_cast<uLong>(data_len), Z_BEST_SPEED) != Z_OK) {
        free(out);
        return nullptr;
    }
    *out_len = static_cast<int>(size);
    return out;
}

// Routes stb's PNG deflate through the zlib function above instead of its built-in compressor.
#define STBIW_ZLIB_COMPRESS panel_png_deflate
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace vantrel_devices {

namespace {
constexpr uint64_t kRedrawNs = 40000000;  // terminal: at most 25 pictures a virtual second

uint8_t channel(uint32_t rgb, int shift) { return static_cast<uint8_t>(rgb >> shift); }
uint32_t dim(uint32_t rgb, double f) {
    // Each channel is scaled and rounded on its own: 0xFF8000 dimmed by 0.35 becomes 0x592D00.
    auto c = [&](int s) { return static_cast<uint32_t>(std::lround(channel(rgb, s) * f)) << s; };
    return c(16) | c(8) | c(0);
}
}  // namespace

void PanelSource::panel_changed() {
    if (listener_) listener_->panel_changed(this);
}

PanelImage panel_render(const PanelPicture& p) {
    PanelImage img;
    // A scale below 1 is treated as 1, so the image is never empty for a non-empty picture.
    int s = std::max(1, p.scale);
    img.width = p.width * s;
    img.height = p.height * s;
    img.rgb.assign(static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3, 0);
    // A dot covers the inside of its cell: circle of diameter 0.7 cell for
    // LEDs, the whole cell minus a faint line for OLED pixels. The cell's
    // shape is the same for every pixel: 0 full colour, 1 dimmed, 2 dark.
    std::vector<uint8_t> cell(static_cast<size_t>(s) * static_cast<size_t>(s), 0);
    double radius = 0.35 * s, centre = (s - 1) / 2.0;
    for (int dy = 0; dy < s; dy++)
        for (int dx = 0; dx < s; dx++) {
            uint8_t& k = cell[static_cast<size_t>(dy * s + dx)];
            if (p.style == PanelStyle::LedDots) {
                double d = std::hypot(dx - centre, dy - centre);
                // With scale 8 the radius is 2.8 around centre 3.5: pixel (3,3) lies 0.71 away and
                // is lit, a ring out to 3.6 is dimmed, and corner (0,0), 4.95 away, is dark.
                k = d <= radius ? 0 : d <= radius + 0.8 ? 1 : 2;
            } else if (s >= 3 && (dx == s - 1 || dy == s - 1)) {
                k = 1;
            }
        }
    const double dim_factor = p.style == PanelStyle::LedDots ? 0.35 : 0.8;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            uint32_t c = p.rgb[static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)];
            const uint32_t shades[3] = {c, dim(c, dim_factor), 0x000000};
            for (int dy = 0; dy < s; dy++)
                for (int dx = 0; dx < s; dx++) {
                    uint32_t v = shades[cell[static_cast<size_t>(dy * s + dx)]];
                    size_t at = (static_cast<size_t>(y * s + dy) * static_cast<size_t>(img.width) +
                                 static_cast<size_t>(x * s + dx)) * 3;
                    // The image stores bytes in red, green, blue order, as the PNG writer expects.
                    img.rgb[at] = channel(v, 16);
                    img.rgb[at + 1] = channel(v, 8);
                    img.rgb[at + 2] = channel(v, 0);
                }
        }
    return img;
}

bool panel_write_png(const std::string& path, const PanelPicture& picture, std::string* error) {
    // A picture whose pixel count does not match its size is refused before anything is written.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height)) {
        if (error) *error = path + ": the panel gave no picture";
        return false;
    }
    PanelImage img = panel_render(picture);
    // Written beside the target and renamed: a viewer never sees half a file.
    std::string tmp = path + ".tmp";
    if (!stbi_write_png(tmp.c_str(), img.width, img.height, 3, img.rgb.data(), img.width * 3)) {
        if (error) *error = path + ": cannot write: " + strerror(errno);
        // The partial temporary file is removed on either failure, so the target path keeps its
        // previous content.
        std::remove(tmp.c_str());
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) *error = path + ": cannot rename: " + strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

PanelView::~PanelView() {
    // The pending redraw is cancelled and every source loses its listener, so neither can call
    // into the destroyed view.
    if (redraw_) vcpu_event_cancel(redraw_);
    remove_all();
}

bool PanelView::set_frames_dir(const std::string& dir, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // An existing folder is accepted; on failure the previous folder setting is kept.
    if (ec || !std::filesystem::is_directory(dir)) {
        if (error) *error = "cannot use " + dir + " for frames: " + (ec ? ec.message() : "not a folder");
        return false;
    }
    dir_ = dir;
    return true;
}

void PanelView::add(PanelSource* source) {
    // Null and already watched sources are ignored, so a source never gets two entries.
    if (source == nullptr || find(source)) return;
    panels_.push_back(Panel{source, {}, false});
    source->set_panel_listener(this);
    panel_changed(source);
}

void PanelView::remove_all() {
    for (Panel& p : panels_) p.source->set_panel_listener(nullptr);
    panels_.clear();
}

PanelView::Panel* PanelView::find(PanelSource* source) {
    for (Panel& p : panels_)
        if (p.source == source) return &p;
    return nullptr;
}

void PanelView::panel_changed(PanelSource* source) {
    Panel* p = find(source);
    if (p == nullptr) return;
    PanelPicture now = source->panel_picture();
    // A picture counts as unchanged only after one was kept and when its pixels and width both
    // match it.
    bool same = p->shown && now.rgb == p->last.rgb && now.width == p->last.width;
    if (same) return;
    p->last = std::move(now);
    p->shown = true;
    const std::string panel_name = source->panel_name();
    uint64_t n = 0;
    bool counted = false;
    for (auto& c : counts_)
        if (c.first == panel_name) n = c.second++, counted = true;
    if (!counted) counts_.emplace_back(panel_name, 1);
    if (!dir_.empty()) {
        char name[96];
        // With panel "front", picture 3 at 12345 µs of virtual time, the file is
        // front_000003_0000012345us.png.
        snprintf(name, sizeof name, "%s_%06llu_%010lluus.png", panel_name.c_str(),
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(vcpu_time_ns() / 1000));
        std::string err;
        if (panel_write_png(dir_ + "/" + name, p->last, &err))
            written_.push_back(name);
        else if (error_.empty())
            error_ = err;
    }
    if (terminal_) {
        uint64_t now_ns = vcpu_time_ns();
        // The view draws at once for its first draw, after 40 ms of virtual time, or when the
        // virtual CPU is stopped; otherwise at most one redraw is scheduled at the next allowed
        // time.
        if (!drawn_ || now_ns >= last_draw_ns_ + kRedrawNs || !vcpu_is_running()) {
            draw_terminal();
        } else if (!redraw_) {
            redraw_ = vcpu_event_schedule(last_draw_ns_ + kRedrawNs, on_redraw, this);
        }
    }
}

void PanelView::on_redraw(void* self) {
    auto* v = static_cast<PanelView*>(self);
    // The id is cleared first, so a change during or after this redraw can schedule a new one.
    v->redraw_ = 0;
    v->draw_terminal();
}

// Two panel rows per text row: the upper pixel as the foreground of "▀",
// the lower one as its background.
void PanelView::draw_terminal() {
    if (!terminal_) return;
    drawn_ = true;
    last_draw_ns_ = vcpu_time_ns();
    // Moving the cursor home redraws over the previous output instead of scrolling; each line ends
    // by erasing the rest of the row.
    std::string out = "\x1b[H";
    for (Panel& p : panels_) {
        const PanelPicture& pic = p.last;
        char head[96];
        snprintf(head, sizeof head, "\x1b[0m%s  %.3f s\x1b[K\r\n", p.source->panel_name().c_str(),
                 static_cast<double>(last_draw_ns_) / 1e9);
        out += head;
        for (int y = 0; y < pic.height; y += 2) {
            for (int x = 0; x < pic.width; x++) {
                uint32_t top = pic.rgb[static_cast<size_t>(y * pic.width + x)];
                // With an odd height the last text row gets a black lower half.
                uint32_t bottom = y + 1 < pic.height ? pic.rgb[static_cast<size_t>((y + 1) * pic.width + x)] : 0;
                char cell[64];
                snprintf(cell, sizeof cell, "\x1b[38;2;%u;%u;%um\x1b[48;2;%u;%u;%um\xe2\x96\x80", channel(top, 16),
                         channel(top, 8), channel(top, 0), channel(bottom, 16), channel(bottom, 8), channel(bottom, 0));
                out += cell;
            }
            out += "\x1b[0m\x1b[K\r\n";
        }
    }
    fputs(out.c_str(), terminal_);
    fflush(terminal_);
}

bool PanelView::finish(std::string* error) {
    if (redraw_) vcpu_event_cancel(redraw_);
    redraw_ = 0;
    // An earlier write failure makes the result false and is reported before the last pictures are
    // tried.
    bool ok = error_.empty();
    if (!ok && error) *error = error_;
    for (Panel& p : panels_) {
        // Each source is asked afresh rather than reusing the kept picture, and the file is
        // written even if nothing changed.
        p.last = p.source->panel_picture();
        if (dir_.empty()) continue;
        std::string name = p.source->panel_name() + "_last.png";
        std::string err;
        if (panel_write_png(dir_ + "/" + name, p.last, &err)) {
            written_.push_back(name);
        } else if (ok) {
            ok = false;
            if (error) *error = err;
        }
    }
    draw_terminal();
    return ok;
}

}  // namespace vantrel_devices
