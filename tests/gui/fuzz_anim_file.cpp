// An animation file from arbitrary bytes: opening must refuse it or accept
// it whole; an accepted file is then played through every section, looping
// and queued, and nothing may be written outside the output buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "anim_file_i.h"

namespace {
struct Mem {
    const uint8_t* data;
    size_t size;
    size_t pos;
};
size_t mem_read(void* c, void* b, size_t n) {
    auto* m = static_cast<Mem*>(c);
    size_t left = m->pos < m->size ? m->size - m->pos : 0;
    if (n > left) n = left;
    if (n) memcpy(b, m->data + m->pos, n);
    m->pos += n;
    return n;
}
bool mem_seek(void* c, uint32_t p) {
    auto* m = static_cast<Mem*>(c);
    if (p > m->size) return false;
    m->pos = p;
    return true;
}
uint64_t mem_size(void* c) {
    return static_cast<Mem*>(c)->size;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Mem m{data, size, 0};
    AnimFileSource source{&m, mem_read, mem_seek, mem_size, nullptr};
    AnimFile* file = anim_file_alloc_source(&source);
    if (!file) return 0;
    AnimFileInfo info = anim_file_info(file);
    if (info.out_buffer_size != uint32_t(info.width) * info.height * 3 || info.frames == 0) __builtin_trap();
    std::vector<uint8_t> out(info.out_buffer_size + 16, 0xA5);
    anim_file_set_out_buf(file, out.data());
    // Section names come from the file's own chunk; try the ones a device asks for.
    const char* names[] = {"default", "intro", "loop", "outro"};
    uint32_t ticks = info.frames < 64 ? info.frames * 3 : 192;
    for (const char* name : names) {
        anim_file_set_section(file, AnimFilePlayFlag(AnimFilePlayFlagLoop | AnimFilePlayFlagFinishCurrent), name);
        for (uint32_t t = 0; t < ticks; ++t) {
            AnimFileFrameInfo frame = anim_file_frame(file);
            if (frame.index >= info.frames) __builtin_trap();
        }
    }
    for (size_t i = info.out_buffer_size; i < out.size(); ++i) {
        if (out[i] != 0xA5) __builtin_trap();
    }
    anim_file_free(file);
    return 0;
}
