// Power controller: voltage scaling, EPOD booster, backup domain access.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

class Pwr : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void reset();
    bool dbp() const { return (r_[0x28 / 4] & 1U) != 0; }

private:
    std::array<uint32_t, 0xA0 / 4> r_{};
    uint64_t vos_changed_ns_ = 0, boost_on_ns_ = 0;
    PollWatch poll_;
};

}  // namespace vantrel_chip
