// The heap region on the chip: what the link leaves between the end of the
// zero-initialised data and the main stack (stm32u5a9_ram.ld).
#include <mivo_hal/mivo_hal_port.h>

extern "C" {
extern uint8_t __heap_start[];
extern uint8_t __heap_end[];

void* mivo_hal_port_heap_start(void) {
    return __heap_start;
}

size_t mivo_hal_port_heap_size(void) {
    return static_cast<size_t>(__heap_end - __heap_start);
}
}
