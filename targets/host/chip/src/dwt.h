// Data watchpoint and trace unit: the cycle counter.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

class Dwt : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    void reset();
    void rebase();
    uint64_t cycles() const;
    bool counting() const;

private:
    uint32_t ctrl_ = 0;
    uint64_t base_cycles_ = 0, base_ns_ = 0;
    // The core clock since the base, taken at the first read after it: the
    // clock code rebases before every change, and firmware that polls the
    // counter reads it millions of times between changes.
    mutable uint32_t hz_ = 0;
    // A delay loop reads the counter back to back until it has moved far
    // enough: uint64_t so that the first read never looks like a repeat.
    uint64_t last_read_access_ = ~uint64_t{0};
    uint64_t poll_since_ns_ = 0;
    uint64_t last_read_end_ns_ = 0;
};

}  // namespace vantrel_chip
