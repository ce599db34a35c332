// System control block: vector table offset, fault status, system handler priorities.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

class Scb : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    void reset();
    uint32_t vtor = 0, scr = 0, ccr = 0, cfsr = 0, hfsr = 0, dfsr = 0, mmfar = 0, bfar = 0, cpacr = 0;
};

}  // namespace vantrel_chip
