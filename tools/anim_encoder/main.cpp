// vantrel-anim: PNG frames to an animation file.
//
//   vantrel-anim -o OUT.anim [--fps N] [--format rgb888|gray4]
//                [--encoding raw|rle|auto] [--section NAME:START:END]...
//                FRAME.png[@TICKS]...
//
// Frames are shown in the order given, each for TICKS display ticks
// (default 1). Every PNG must have the same size (at most 255 x 255);
// transparent pixels count as black.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <stb/stb_image.h>

#include "anim_encoder.h"

namespace {

// Exit status 2 marks a bad command line; read, encode and write failures return 1.
int usage() {
    fprintf(stderr,
            "usage: vantrel-anim -o OUT.anim [--fps N] [--format rgb888|gray4] [--encoding raw|rle|auto]\n"
            "                    [--section NAME:START:END]... FRAME.png[@TICKS]...\n");
    return 2;
}

// strtoul in base 10 must take the whole text, and the value must not exceed max. value is left
// untouched on failure.
bool parse_uint(const std::string& text, unsigned long max, unsigned long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    if (*end != '\0' || v > max) return false;
    *value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    anim_encoder::Plan plan;
    std::string out_path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A missing argument reads as an empty string. parse_uint and the option checks reject it,
        // and an empty out_path is caught after the loop.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        unsigned long v = 0;
        if (a == "-o") {
            out_path = next();
        } else if (a == "--fps") {
            if (!parse_uint(next(), 255, &v)) return usage();
            plan.fps = uint8_t(v);
        } else if (a == "--format") {
            std::string f = next();
            if (f == "rgb888") plan.format = anim_encoder::Format::Rgb888;
            else if (f == "gray4") plan.format = anim_encoder::Format::Gray4;
            else return usage();
        } else if (a == "--encoding") {
            std::string e = next();
            if (e == "raw") plan.encoding = anim_encoder::Encoding::Raw;
            else if (e == "rle") plan.encoding = anim_encoder::Encoding::Rle;
            else if (e == "auto") plan.encoding = anim_encoder::Encoding::Auto;
            else return usage();
        } else if (a == "--section") {
            // Splits at the first two colons: "intro:0:9" gives name "intro", start 0, end 9. A
            // third colon makes the end fail to parse; an empty name is passed on and refused by
            // encode.
            std::string s = next();
            size_t c1 = s.find(':');
            size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
            unsigned long start = 0, end = 0;
            if (c2 == std::string::npos || !parse_uint(s.substr(c1 + 1, c2 - c1 - 1), 0xFFFFFFFF, &start) ||
                !parse_uint(s.substr(c2 + 1), 0xFFFFFFFF, &end)) {
                return usage();
            }
            plan.sections.push_back({s.substr(0, c1), uint32_t(start), uint32_t(end)});
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            std::string path = a;
            anim_encoder::Frame frame;
            size_t at = a.rfind('@');
            // The '@' counts only if at least one character of the file name precedes it; with no
            // '/', rfind gives npos and npos + 1 wraps to 0. "walk/f1.png@3" reads walk/f1.png for
            // 3 ticks, while "dir/@x" is taken as a path.
            if (at != std::string::npos && at > a.rfind('/') + 1) {
                if (!parse_uint(a.substr(at + 1), 255, &v) || v == 0) return usage();
                frame.duration = uint8_t(v);
                path = a.substr(0, at);
            }
            int w = 0, h = 0, n = 0;
            // Asking for 4 channels makes stb return RGBA for any PNG, so px holds w * h * 4
            // bytes.
            unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 4);
            if (!px) {
                fprintf(stderr, "vantrel-anim: cannot read %s: %s\n", path.c_str(), stbi_failure_reason());
                return 1;
            }
            // The first frame sets the size, as plan.width is 0 until then; every later frame must
            // match it.
            if (w > 255 || h > 255 || (plan.width && (w != plan.width || h != plan.height))) {
                fprintf(stderr, "vantrel-anim: %s is %dx%d (all frames must share one size, at most 255x255)\n",
                        path.c_str(), w, h);
                stbi_image_free(px);
                return 1;
            }
            plan.width = uint8_t(w);
            plan.height = uint8_t(h);
            for (int p = 0; p < w * h; ++p) {
                unsigned alpha = px[p * 4 + 3];
                // Each channel is scaled by alpha, so transparency fades to black: 200 at alpha
                // 128 becomes 200 * 128 / 255 = 100.
                for (int c = 0; c < 3; ++c) frame.rgb.push_back(uint8_t(px[p * 4 + c] * alpha / 255));
            }
            stbi_image_free(px);
            plan.frames.push_back(std::move(frame));
        }
    }
    if (out_path.empty() || plan.frames.empty()) return usage();
    std::vector<uint8_t> bytes;
    std::string error;
    if (!anim_encoder::encode(plan, &bytes, &error)) {
        fprintf(stderr, "vantrel-anim: %s\n", error.c_str());
        return 1;
    }
    FILE* f = fopen(out_path.c_str(), "wb");
    // fclose is checked too, since buffered data may only fail to reach the file when it is
    // flushed.
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "vantrel-anim: cannot write %s\n", out_path.c_str());
        return 1;
    }
    return 0;
}
