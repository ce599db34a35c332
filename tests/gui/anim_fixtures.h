// Animation files in memory for the reader's tests and fuzz seeds: a memory
// byte source and small pictures whose pixels say which frame they are.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "anim_encoder.h"
#include "anim_file_i.h"

namespace anim_test {

// Serves a byte vector through AnimFileSource's callbacks, passing itself as the context pointer,
// so it must outlive the source it hands out.
struct MemSource {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    bool closed = false;

    AnimFileSource source() {
        return AnimFileSource{this, &MemSource::read, &MemSource::seek, &MemSource::size, &MemSource::close};
    }
    static size_t read(void* c, void* buffer, size_t size) {
        auto* m = static_cast<MemSource*>(c);
        // Reads are clamped to what is left: with 10 bytes at position 8, a request for 5 returns
        // 2, and at or past the end a read returns 0.
        size_t left = m->position < m->bytes.size() ? m->bytes.size() - m->position : 0;
        if (size > left) size = left;
        if (size) memcpy(buffer, m->bytes.data() + m->position, size);
        m->position += size;
        return size;
    }
    static bool seek(void* c, uint32_t offset) {
        auto* m = static_cast<MemSource*>(c);
        // Seeking to exactly the end is allowed. Seeking beyond it is refused, and the position is
        // kept.
        if (offset > m->bytes.size()) return false;
        m->position = offset;
        return true;
    }
    static uint64_t size(void* c) { return static_cast<MemSource*>(c)->bytes.size(); }
    // Only records the call, which open_mem checks.
    static void close(void* c) { static_cast<MemSource*>(c)->closed = true; }
};

// A frame filled with one colour whose red byte is `tag`.
inline anim_encoder::Frame solid(int w, int h, uint8_t tag, uint8_t duration) {
    anim_encoder::Frame f;
    f.duration = duration;
    for (int i = 0; i < w * h; ++i) {
        f.rgb.push_back(tag);
        // Green cycles through 0x40..0x42 and blue is the low byte of the pixel index, so pixels
        // differ while every red byte is the tag.
        f.rgb.push_back(uint8_t(0x40 + (i % 3)));
        f.rgb.push_back(uint8_t(i));
    }
    return f;
}

inline std::vector<uint8_t> encode(const anim_encoder::Plan& plan) {
    std::vector<uint8_t> out;
    std::string error;
    // An encoder error becomes a std::runtime_error carrying the encoder's message.
    if (!anim_encoder::encode(plan, &out, &error)) throw std::runtime_error(error);
    return out;
}

// Frames tagged 1, 2, 3 ... with the given durations, 4 x 2 pixels, RGB888.
inline anim_encoder::Plan tagged(const std::vector<uint8_t>& durations,
                                 anim_encoder::Encoding encoding = anim_encoder::Encoding::Raw) {
    anim_encoder::Plan plan;
    plan.width = 4;
    plan.height = 2;
    plan.fps = 10;
    plan.encoding = encoding;
    // Tags start at 1, so frame i carries tag i + 1.
    for (size_t i = 0; i < durations.size(); ++i) plan.frames.push_back(solid(4, 2, uint8_t(i + 1), durations[i]));
    return plan;
}

inline void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    // Little-endian: 0x01020304 is written as 04 03 02 01, and get_u32 reads it back in the same
    // order.
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t get_u32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace anim_test
