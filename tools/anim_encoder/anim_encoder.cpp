/*
 * Turns a Plan into the bytes of an animation file. encode checks the plan and has pack turn each
 * frame's RGB into RGB888 or Gray4 bytes. rle_encode may then run-length code them, and each
 * payload is wrapped in a four-byte record. encode then builds the section table, whose entries
 * point at frame records by absolute file offset. It writes a 36-byte header, the table and the
 * frame records in that order. Offsets are known only once every frame is encoded, so the table is
 * built after the frame loop. All multi-byte numbers are written low byte first.
 */
#include "anim_encoder.h"

#include <cstring>

namespace anim_encoder {

namespace {

// Only the low 16 bits of v are written, low byte first.
void put_u16(std::vector<uint8_t>& o, uint32_t v) {
    o.push_back(uint8_t(v));
    o.push_back(uint8_t(v >> 8));
}

void put_u32(std::vector<uint8_t>& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i)));
}

// Rgb888 keeps three bytes per pixel but in blue, green, red order. Gray4 puts two pixels in a
// byte, the even pixel in the high nibble: gray levels 3, 9, 5 give 0x39, 0x50, the last low
// nibble staying 0 for an odd pixel count.
std::vector<uint8_t> pack(const Plan& plan, const Frame& frame) {
    size_t pixels = size_t(plan.width) * plan.height;
    std::vector<uint8_t> packed;
    if (plan.format == Format::Rgb888) {
        packed.reserve(pixels * 3);
        for (size_t i = 0; i < pixels; ++i) {
            packed.push_back(frame.rgb[i * 3 + 2]);
            packed.push_back(frame.rgb[i * 3 + 1]);
            packed.push_back(frame.rgb[i * 3]);
        }
    } else {
        packed.assign((pixels + 1) / 2, 0);
        for (size_t i = 0; i < pixels; ++i) {
            uint8_t v = gray4(frame.rgb[i * 3], frame.rgb[i * 3 + 1], frame.rgb[i * 3 + 2]);
            packed[i / 2] |= (i & 1) ? v : uint8_t(v << 4);
        }
    }
    return packed;
}

}  // namespace

// The weights add to 256, so the first shift yields 0..255 and the second keeps its top four bits;
// white gives 255, then 15.
uint8_t gray4(uint8_t r, uint8_t g, uint8_t b) {
    return uint8_t(((77u * r + 151u * g + 28u * b) >> 8) >> 4);
}

// The output is a series of packets. A count byte 2..127 is followed by one block repeated that
// many times, or 0x80 plus a count 1..127 is followed by that many blocks verbatim. Blocks A A A B
// C D D become [3]A [0x82]B C [2]D. An empty input gives an empty output.
std::vector<uint8_t> rle_encode(const std::vector<uint8_t>& packed, size_t block) {
    std::vector<uint8_t> out;
    size_t blocks = packed.size() / block;
    auto same = [&](size_t a, size_t b) { return memcmp(&packed[a * block], &packed[b * block], block) == 0; };
    size_t i = 0;
    while (i < blocks) {
        // Runs and literals are capped at 127 so the count stays below the 0x80 flag.
        size_t run = 1;
        while (i + run < blocks && run < 127 && same(i, i + run)) ++run;
        if (run >= 2) {
            out.push_back(uint8_t(run));
            out.insert(out.end(), packed.begin() + long(i * block), packed.begin() + long((i + 1) * block));
            i += run;
            continue;
        }
        // Literal blocks up to the next run of two.
        size_t n = 1;
        while (i + n < blocks && n < 127 && !(i + n + 1 < blocks && same(i + n, i + n + 1))) ++n;
        // The literal stopped before a block that equals its successor, so that pair starts a run
        // on the next pass.
        out.push_back(uint8_t(0x80 | n));
        out.insert(out.end(), packed.begin() + long(i * block), packed.begin() + long((i + n) * block));
        i += n;
    }
    return out;
}

bool encode(const Plan& plan, std::vector<uint8_t>* out, std::string* error) {
    // The comma expression stores the message, then returns false.
    if (plan.width == 0 || plan.height == 0) return *error = "width and height must be at least 1", false;
    if (plan.frames.empty()) return *error = "no frames", false;
    size_t pixels = size_t(plan.width) * plan.height;
    size_t block = plan.format == Format::Rgb888 ? 3 : 1;

    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint32_t> first_display;  // display frame where each frame starts
    uint32_t display = 0;
    uint16_t max_rle = 0;
    for (const Frame& f : plan.frames) {
        if (f.rgb.size() != pixels * 3) return *error = "frame size differs from width x height", false;
        if (f.duration == 0) return *error = "frame duration 0", false;
        std::vector<uint8_t> packed = pack(plan, f);
        std::vector<uint8_t> rle;
        // Auto takes RLE only when it is strictly shorter, so a tie stays raw.
        bool use_rle = plan.encoding == Encoding::Rle;
        if (plan.encoding != Encoding::Raw) {
            rle = rle_encode(packed, block);
            if (plan.encoding == Encoding::Auto) use_rle = rle.size() < packed.size();
        }
        const std::vector<uint8_t>& payload = use_rle ? rle : packed;
        if (payload.size() > 0xFFFF) return *error = "frame payload above 65535 bytes", false;
        // The largest RLE payload goes into the header; raw frames never raise it.
        if (use_rle && payload.size() > max_rle) max_rle = uint16_t(payload.size());
        // The record holds the kind (1 RLE, 0 raw), the duration in ticks and the payload length
        // low byte first, followed by the payload.
        std::vector<uint8_t> bytes(4 + payload.size());
        bytes[0] = use_rle ? 1 : 0;
        bytes[1] = f.duration;
        bytes[2] = uint8_t(payload.size());
        bytes[3] = uint8_t(payload.size() >> 8);
        if (!payload.empty()) memcpy(&bytes[4], payload.data(), payload.size());
        frames.push_back(std::move(bytes));
        // Holds each frame's first tick: with durations 3 and 2 it is 0, 3, and display ends at 5.
        first_display.push_back(display);
        display += f.duration;
    }

    // The default section spans every tick; frames is non-empty and each duration is at least 1,
    // so display - 1 cannot wrap.
    std::vector<Section> sections{{"default", 0, display - 1}};
    sections.insert(sections.end(), plan.sections.begin(), plan.sections.end());
    size_t sections_length = 0;
    for (const Section& s : sections) {
        if (s.start > s.end || s.end >= display) return *error = "section " + s.name + " outside the animation", false;
        if (s.name.empty() || s.name.find('\0') != std::string::npos) return *error = "bad section name", false;
        sections_length += 14 + s.name.size();  // 13 fixed bytes, the name and its 0
    }
    if (sections_length > 4096) return *error = "sections above 4096 bytes", false;
    // 36 is the header size: eight magic bytes, six single bytes, the 16-bit max_rle and five
    // 32-bit counts.
    uint32_t frames_start = uint32_t(36 + sections_length);

    std::vector<uint8_t> chunk;
    for (const Section& s : sections) {
        // f ends as the last frame whose first tick is at most s.start, the frame on screen when
        // the section begins.
        size_t f = 0;
        while (f + 1 < frames.size() && first_display[f + 1] <= s.start) ++f;
        uint32_t offset = frames_start;
        // offset becomes the absolute file position of frame f's record.
        for (size_t k = 0; k < f; ++k) offset += uint32_t(frames[k].size());
        // Ticks of frame f still to show from s.start. With durations 3 and 2, start 4 picks frame
        // 1 and gives 3 + 2 - 4 = 1; a start on a frame boundary writes 0 instead.
        uint32_t left = first_display[f] + plan.frames[f].duration - s.start;
        put_u32(chunk, s.start);
        put_u32(chunk, s.end);
        put_u32(chunk, offset);
        chunk.push_back(s.start == first_display[f] ? 0 : uint8_t(left));
        chunk.insert(chunk.end(), s.name.begin(), s.name.end());
        chunk.push_back(0);
    }
    size_t frames_length = 0;
    for (const auto& f : frames) frames_length += f.size();

    out->clear();
    // The eight characters of the magic, without the literal's terminator.
    for (char c : std::string("bicycle0")) out->push_back(uint8_t(c));
    out->push_back(0);  // flags
    out->push_back(plan.width);
    out->push_back(plan.height);
    // Format code: 0 for RGB888, 1 for Gray4.
    out->push_back(plan.format == Format::Rgb888 ? 0 : 1);
    out->push_back(plan.fps);
    put_u16(*out, max_rle);
    out->push_back(0);
    put_u32(*out, uint32_t(chunk.size()));
    put_u32(*out, uint32_t(frames_length));
    put_u32(*out, uint32_t(sections.size()));
    put_u32(*out, uint32_t(frames.size()));
    put_u32(*out, display);
    out->insert(out->end(), chunk.begin(), chunk.end());
    for (const auto& f : frames) out->insert(out->end(), f.begin(), f.end());
    return true;
}

}  // namespace anim_encoder
