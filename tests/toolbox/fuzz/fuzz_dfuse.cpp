// A DfuSe file from arbitrary bytes, checked against the identifiers in its
// own suffix (so that the walk is reached) and walked with an address check.
#include <cstdint>
#include <cstring>

#include "update_lib/dfu_file_i.h"

namespace {
// Reader state over the fuzz input; mem_seek may move pos anywhere up to size, and reads copy from
// pos onward.
struct Mem {
    const uint8_t* data;
    size_t size;
    size_t pos;
};
// Copies only what lies between pos and the end, so a read at or past the end returns 0 instead of
// failing.
size_t mem_read(void* c, void* b, size_t n) {
    auto* m = static_cast<Mem*>(c);
    size_t left = m->pos < m->size ? m->size - m->pos : 0;
    if (n > left) n = left;
    memcpy(b, m->data + m->pos, n);
    m->pos += n;
    return n;
}
bool mem_seek(void* c, uint64_t p) {
    auto* m = static_cast<Mem*>(c);
    if (p > m->size) return false;
    m->pos = p;
    return true;
}
uint64_t mem_tell(void* c) {
    return static_cast<Mem*>(c)->pos;
}
// Sum of page lengths handed over for one input across both passes; set to 0 before the passes
// begin.
uint64_t g_bytes;
// Counts every page and refuses any page longer than 8192 bytes, which makes the walk fail.
bool page_cb(uint8_t, const uint8_t*, uint16_t length) {
    g_bytes += length;
    return length <= 8192;
}
void progress_cb(uint8_t percent, void*) {
    if (percent > 100) __builtin_trap();
}
bool in_flash(size_t address) {
    return address >= 0x08000000 && address <= 0x08400000;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Mem m{data, size, 0};
    DfuSource source{&m, mem_read, mem_seek, mem_tell, size};
    DfuValidationParams params = wox_dfu_params;
    // The suffix's device (at size-16), product (size-14) and vendor (size-12) are little-endian
    // and are copied into the parameters, so an id mismatch does not stop the input before the
    // walk.
    if (size >= 16) {
        params.device = static_cast<uint16_t>(data[size - 16] | data[size - 15] << 8);
        params.product = static_cast<uint16_t>(data[size - 14] | data[size - 13] << 8);
        params.vendor = static_cast<uint16_t>(data[size - 12] | data[size - 11] << 8);
    }
    uint8_t targets = dfu_source_validate_headers(&source, &params);
    g_bytes = 0;
    // Two passes, the first without an address check and the second with in_flash; g_bytes is not
    // reset between them, so the bound below allows twice the input size.
    for (int with_cb = 0; with_cb < 2; with_cb++) {
        DfuUpdateTask task = {page_cb, progress_cb, with_cb ? in_flash : nullptr, nullptr};
        uint32_t elements = 0;
        // When the header check gives no target count, one target is walked anyway, so files with
        // broken headers still reach the walk.
        dfu_source_process_targets(&task, &source, targets ? targets : 1, &elements);
    }
    // Nothing handed over can exceed what the file holds.
    if (g_bytes > 2 * static_cast<uint64_t>(size)) __builtin_trap();
    return 0;
}
