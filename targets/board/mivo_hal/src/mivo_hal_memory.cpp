// The heap region comes from the machine under the board code: linker symbols
// on the chip, a block of firmware RAM on the virtual board (mivo_hal_port.h).
#include <mivo/core/check.h>
#include <mivo_hal/mivo_hal_memory.h>
#include <mivo_hal/mivo_hal_port.h>

namespace {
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
    return MivoHalMemoryRegion{mivo_hal_port_heap_start(), mivo_hal_port_heap_size()};
}

MivoHalMemoryHeapTrackMode mivo_hal_memory_get_heap_track_mode(void) {
    return track_mode;
}

void mivo_hal_memory_set_heap_track_mode(MivoHalMemoryHeapTrackMode mode) {
    mivo_check(mode <= MivoHalMemoryHeapTrackModeAll);
    track_mode = mode;
}

}  // extern "C"
