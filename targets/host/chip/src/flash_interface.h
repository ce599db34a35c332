// Flash interface registers (the memory itself is mapped by the chip).
#pragma once

#include "model_base.h"

namespace vantrel_chip {

class FlashRegs : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset(uint32_t optr);

private:
    std::array<uint32_t, 0x110 / 4> r_{};
};

}  // namespace vantrel_chip
