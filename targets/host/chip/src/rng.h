// True random number generator.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

class Rng : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void reset(uint64_t seed);
    void reset_if_held();

private:
    bool clocked() const;
    // The generator runs on its kernel clock (RCC_CCIPR2.RNGSEL): without it
    // no word is ever ready and the clock error status stays set.
    bool kernel_clocked() const;
    void start_if_clocked();
    uint32_t cr_ = 0, htcr_ = 0;
    uint64_t seed_ = 0;
    uint64_t state_ = 0;
    uint64_t ready_at_ = kNever;
    PollWatch poll_;
};

}  // namespace vantrel_chip
