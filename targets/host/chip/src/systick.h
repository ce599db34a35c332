// SysTick timer, counting core clock cycles derived from virtual time.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

class SysTickModel : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    void reset();
    void rebase();  // before the core clock changes

private:
    uint64_t ticks_since_base() const;
    uint32_t current_val(uint64_t* zero_crossings) const;
    uint32_t ctrl_ = 0, load_ = 0;
    uint32_t base_val_ = 0;
    uint64_t base_ns_ = 0;
    uint64_t base_crossings_ = 0, seen_crossings_ = 0;
};

}  // namespace vantrel_chip
