// What a person sees on the board's displays: the panel models draw their
// pictures, this module writes them as PNG files and shows them live in a
// terminal (host code only).
//
// Principle of operation
// ----------------------
// A panel model derives from PanelSource. Whenever what it shows may have
// changed (a new frame scanned out, the display switched on or off) it calls
// panel_changed(); the view then asks it for its picture — logical pixels in
// 0xRRGGBB as a person sees them, plus how to draw a pixel (filled OLED cell
// or LED dot with a gap) and how much to enlarge it — and
//   - with a frames folder, writes <name>_<n>_<virtual µs>us.png when the
//     picture differs from the last one written for that panel;
//   - with a terminal, redraws every panel as 24-bit colour half blocks, at
//     most every 40 ms of virtual time;
//   - at finish(), writes the last picture of each panel again as
//     <name>_last.png and redraws the terminal once more.
// The view never reads firmware memory: everything comes from the models.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "vcpu.h"

namespace vantrel_devices {

enum class PanelStyle {
    Oled,     // pixels fill their cell, with a faint grid line
    LedDots,  // round dots with dark gaps between them
};

struct PanelPicture {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb;  // width * height, 0xRRGGBB, row-major, top row first
    PanelStyle style = PanelStyle::Oled;
    int scale = 4;              // PNG pixels per panel pixel ("a little larger than life")
};

class PanelListener;

class PanelSource {
public:
    virtual ~PanelSource() = default;
    // Short name for file names and the terminal: "back", "front".
    virtual std::string panel_name() const = 0;
    virtual PanelPicture panel_picture() const = 0;
    void set_panel_listener(PanelListener* listener) { listener_ = listener; }

protected:
    void panel_changed();

private:
    PanelListener* listener_ = nullptr;
};

class PanelListener {
public:
    virtual ~PanelListener() = default;
    virtual void panel_changed(PanelSource* source) = 0;
};

// Enlarges a picture as its style says (what the PNG holds).
struct PanelImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel
};
PanelImage panel_render(const PanelPicture& picture);
bool panel_write_png(const std::string& path, const PanelPicture& picture, std::string* error);

class PanelView : public PanelListener {
public:
    PanelView() = default;
    ~PanelView() override;
    PanelView(const PanelView&) = delete;
    PanelView& operator=(const PanelView&) = delete;

    // The folder must exist or be creatable; false with the reason otherwise.
    bool set_frames_dir(const std::string& dir, std::string* error);
    void set_terminal(FILE* out) { terminal_ = out; }
    // Watches a panel (the first picture is taken at once).
    void add(PanelSource* source);
    void remove_all();
    void panel_changed(PanelSource* source) override;
    // End of a run: the last pictures as <name>_last.png, a final redraw.
    bool finish(std::string* error);

    // What was written, for tests: file names in order.
    const std::vector<std::string>& written() const { return written_; }
    const std::string& error() const { return error_; }

private:
    struct Panel {
        PanelSource* source = nullptr;
        PanelPicture last;
        bool shown = false;
    };
    void draw_terminal();
    static void on_redraw(void* self);
    Panel* find(PanelSource* source);

    std::vector<Panel> panels_;
    // Pictures written per panel name, kept across runs (a reset starts a
    // new run with new models; the numbers go on).
    std::vector<std::pair<std::string, uint64_t>> counts_;
    std::string dir_;
    FILE* terminal_ = nullptr;
    std::vector<std::string> written_;
    std::string error_;  // the first file that could not be written
    uint64_t last_draw_ns_ = 0;
    bool drawn_ = false;
    VcpuEventId redraw_ = 0;
};

}  // namespace vantrel_devices
