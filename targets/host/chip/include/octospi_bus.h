// The wires behind OCTOSPI1 in indirect write mode: the clock and 1, 2, 4 or
// 8 data lines. A device model gets every byte as the block puts it on the
// wire and hears when the clock stops.
#pragma once

#include <stdint.h>

namespace vantrel_chip {

class OctospiBusDevice {
public:
    virtual ~OctospiBusDevice() = default;
    // One byte on `lines` data lines, most significant bits first: 8 / lines
    // clocks from start_ns, each clock_ps long. Line k of a clock carries bit
    // (lines * (clocks left) - lines + k) of the byte.
    virtual void octospi_byte(uint8_t value, unsigned lines, uint64_t start_ns, uint64_t clock_ps) = 0;
    // The last queued byte has left: the clock stops and the data lines fall
    // to their idle level (low).
    virtual void octospi_idle(uint64_t at_ns) = 0;
};

// Puts a device on OCTOSPI1's wires (nullptr takes it off).
void chip_octospi1_attach(OctospiBusDevice* device);

}  // namespace vantrel_chip
