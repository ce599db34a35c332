// The heap region on the virtual board: the chip's heap is whatever RAM the
// link leaves between the zero-initialised data and the main stack; here the
// same number of bytes is one block of firmware RAM (zeroed at power-on like
// the chip's .bss).
#include <mivo_hal/mivo_hal_memory.h>
#include <mivo_hal/mivo_hal_port.h>

namespace {
alignas(8) uint8_t heap_region[MIVO_HAL_MEMORY_HEAP_SIZE];
}

extern "C" {

void* mivo_hal_port_heap_start(void) {
    return heap_region;
}

size_t mivo_hal_port_heap_size(void) {
    return sizeof(heap_region);
}
}
