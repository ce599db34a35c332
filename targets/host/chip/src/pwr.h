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
    // Voltage range 1 or 2 (VOS 11 or 10), where the booster rule applies.
    bool high_range() const { return (r_[0x0C / 4] & (2U << 16)) != 0; }
    bool boost_ready() const;
    bool usb_boost_ready() const;

    uint32_t vosr() const { return r_[0x0C / 4]; }
    uint32_t svmcr() const { return r_[0x10 / 4]; }
    uint32_t raw(uint32_t offset) const { return r_[offset / 4]; }  // as written, clock or not

private:
    uint64_t boost_ready_at() const;
    uint64_t usb_boost_ready_at() const;
    std::array<uint32_t, 0xA0 / 4> r_{};
    uint64_t vos_changed_ns_ = 0, boost_on_ns_ = 0, usb_boost_on_ns_ = 0;
    PollWatch poll_;
};

}  // namespace vantrel_chip
