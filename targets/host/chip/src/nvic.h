// Nested vectored interrupt controller: the virtual CPU's interrupt controller.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

// Sixteen system exception slots followed by 141 external interrupts; external interrupt n is
// exception n + 16.
constexpr int kExceptions = 16 + 141;

class Nvic : public Peripheral {
public:
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    uint32_t access_ns() const override { return kCoreAccessNs; }
    void reset();

    // Controller operations for the virtual CPU.
    int next(int threshold);
    int priority(int exception);
    void run(int exception);

    void set_pending(int exception);
    void clear_pending(int exception);
    bool pending(int exception) const { return pending_[exception]; }
    bool active(int exception) const { return active_[exception]; }
    bool enabled(int exception) const;
    void set_line(int irqn, bool level);
    int raw_priority(int exception) const;
    uint8_t shpr(int index) const { return shpr_[index]; }
    // shpr_ index 0 is exception 4. Stored values keep only the upper four bits, as prio_ does.
    void set_shpr(int index, uint8_t v) { shpr_[index] = v & 0xF0; }
    uint32_t prigroup = 0;
    uint32_t shcsr = 0;
    int highest_pending() const;
    bool any_active_except(int exception) const;

private:
    // All are indexed by exception number. line_ holds each interrupt line's current level and is
    // used to re-pend level interrupts.
    std::array<bool, kExceptions> enabled_{}, pending_{}, active_{}, line_{};
    std::array<uint8_t, kExceptions> prio_{};
    std::array<uint8_t, 12> shpr_{};
    // The number of true entries in pending_, kept in step by set_pending and clear_pending only.
    int pending_count_ = 0;
};

}  // namespace vantrel_chip
