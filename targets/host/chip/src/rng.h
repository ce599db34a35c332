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
    uint32_t cr_ = 0, htcr_ = 0;
    uint64_t seed_ = 0;
    uint64_t state_ = 0;
    uint64_t ready_at_ = kNever;
    PollWatch poll_;
};

}  // namespace vantrel_chip
