// Debug control block: DEMCR (trace enable) and DHCSR.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

class Dcb : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    void reset() { dhcsr_ = 0, demcr_ = 0; }
    uint32_t demcr_ = 0, dhcsr_ = 0;
};

}  // namespace vantrel_chip
