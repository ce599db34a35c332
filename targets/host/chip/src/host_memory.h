// What the DMA models (GPDMA1, the SDMMC's internal DMA) may touch of the
// host process: a transfer to memory the process cannot use ends with the
// model's transfer error, as an address without memory does on the chip.
#pragma once

#include <stdint.h>

namespace vantrel_chip {

// Whether [addr, addr + len) lies in the process's own map and may be read
// (and, with `write`, written). A range that is only reserved without access
// counts as no memory: touching it would fault. A zero length asks about the
// byte at `addr`; address 0 and a range that wraps are never memory.
bool host_memory_usable(uint64_t addr, uint64_t len, bool write);

}  // namespace vantrel_chip
