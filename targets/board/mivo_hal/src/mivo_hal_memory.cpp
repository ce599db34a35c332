// On the chip the heap region runs from the end of .bss to the bottom of the
// main stack (linker symbols). On the virtual board the same number of bytes
// is one static block of firmware RAM.
#include <mivo/core/check.h>
#include <mivo_hal/mivo_hal_memory.h>

namespace {
alignas(8) uint8_t heap_region[MIVO_HAL_MEMORY_HEAP_SIZE];
MivoHalMemoryHeapTrackMode track_mode = MivoHalMemoryHeapTrackModeNone;
}  // namespace

extern "C" {

void mivo_hal_memory_init(void) {
}

size_t mivo_hal_memory_get_region_count(void) {
    return MivoHalMemoryRegionIdMax;
}

MivoHalMemoryRegion mivo_hal_memory_get_region(size_t index) {
    mivo_check(index < MivoHalMemoryRegionIdMax);
    return MivoHalMemoryRegion{heap_region, sizeof(heap_region)};
}

MivoHalMemoryHeapTrackMode mivo_hal_memory_get_heap_track_mode(void) {
    return track_mode;
}

void mivo_hal_memory_set_heap_track_mode(MivoHalMemoryHeapTrackMode mode) {
    mivo_check(mode <= MivoHalMemoryHeapTrackModeAll);
    track_mode = mode;
}

}  // extern "C"
