// Writes animation files (".anim") from RGB pictures: RGB888 or Gray4,
// raw or run-length frames, named sections. The reader is lib/anim_file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace anim_encoder {

enum class Format { Rgb888, Gray4 };
// Auto picks, per frame, whichever of raw and RLE is shorter.
enum class Encoding { Raw, Rle, Auto };

struct Frame {
    std::vector<uint8_t> rgb;  // width * height pixels, red, green, blue
    uint8_t duration = 1;      // display ticks, at least 1
};

struct Section {
    std::string name;
    uint32_t start = 0;  // display frames, inclusive
    uint32_t end = 0;
};

struct Plan {
    uint8_t width = 0;
    uint8_t height = 0;
    uint8_t fps = 10;
    Format format = Format::Rgb888;
    Encoding encoding = Encoding::Auto;
    std::vector<Frame> frames;
    std::vector<Section> sections;  // after "default", which is always written
};

// The file's bytes; false with a reason in `error` for a plan that cannot be
// written (sizes, durations, section ranges, payloads above 65535 bytes).
bool encode(const Plan& plan, std::vector<uint8_t>* out, std::string* error);

// The run-length payload of one packed picture over blocks of `block` bytes.
std::vector<uint8_t> rle_encode(const std::vector<uint8_t>& packed, size_t block);

// Gray level 0..15 of an RGB pixel (luminance 77/151/28, top four bits).
uint8_t gray4(uint8_t r, uint8_t g, uint8_t b);

}  // namespace anim_encoder
