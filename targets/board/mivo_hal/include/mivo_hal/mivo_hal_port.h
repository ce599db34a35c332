// What the board code needs from the machine it runs on. Two forms exist: the
// chip's (targets/board/chip: linker symbols, the real jump) and the virtual
// board's (targets/host/port); each build links exactly one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The heap region: from the end of the zero-initialised data (8-byte aligned)
// to the bottom of the 1024-byte main stack.
void* mivo_hal_port_heap_start(void);
size_t mivo_hal_port_heap_size(void);

// Hands the core to another image whose vector table is at `image`: loads the
// main stack pointer from its first word and branches to its second. The
// register work before it (interrupts, caches, VTOR) is the caller's.
void mivo_hal_port_jump(uint32_t image);

#ifdef __cplusplus
}
#endif
