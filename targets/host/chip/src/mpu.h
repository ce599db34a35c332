// Memory protection unit registers.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

// Registers are public fields, zero at construction, with eight slots each in rbar and rlar; every
// access is costed at the core access time.
class Mpu : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    void reset();
    uint32_t ctrl = 0, rnr = 0, mair0 = 0, mair1 = 0;
    std::array<uint32_t, 8> rbar{}, rlar{};
};

}  // namespace vantrel_chip
