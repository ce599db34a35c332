// RAM regions of the image: the heap region and the heap tracking mode.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes between the end of the zero-initialised data and the main stack.
#define MIVO_HAL_MEMORY_HEAP_SIZE 2085608U

typedef enum {
    MivoHalMemoryRegionIdHeap = 0,
    MivoHalMemoryRegionIdMax,
} MivoHalMemoryRegionId;

typedef struct {
    void* start;
    size_t size_bytes;
} MivoHalMemoryRegion;

typedef enum {
    MivoHalMemoryHeapTrackModeNone = 0,
    MivoHalMemoryHeapTrackModeMain = 1,
    MivoHalMemoryHeapTrackModeTree = 2,
    MivoHalMemoryHeapTrackModeAll = 3,
} MivoHalMemoryHeapTrackMode;

void mivo_hal_memory_init(void);
size_t mivo_hal_memory_get_region_count(void);
MivoHalMemoryRegion mivo_hal_memory_get_region(size_t index);
MivoHalMemoryHeapTrackMode mivo_hal_memory_get_heap_track_mode(void);
// None in this product; diagnostic builds and tests may select another mode
// before threads are created.
void mivo_hal_memory_set_heap_track_mode(MivoHalMemoryHeapTrackMode mode);

#ifdef __cplusplus
}
#endif
