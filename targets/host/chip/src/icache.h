// Instruction cache controller.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

// Invalidation requests finish on the same write, and the end flag in sr_ stays until cleared
// through offset 0x0C.
class ICache : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset() { cr_ = 0, sr_ = 0, ier_ = 0; }

private:
    uint32_t cr_ = 0, sr_ = 0, ier_ = 0;
};

}  // namespace vantrel_chip
