// Serial audio interface SAI1: registers of its two blocks, the frame rate a
// master block produces from its kernel clock, and SAIEN that reads 1 until
// the running frame has ended.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

class Sai : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset();
    void reset_if_held();
    // Frames per second of block 0 (A) or 1 (B) as configured, whether or not
    // it runs; 0 without a kernel clock or for a slave block.
    double frame_rate(int block) const;
    bool enabled(int block) const;

private:
    struct Block {
        uint32_t cr1 = 0x00000040U, cr2 = 0, frcr = 0x00000007U, slotr = 0, imr = 0, sr = 0x00000008U;
        uint64_t stops_at = 0;  // SAIEN cleared while running: the end of the frame
    };
    static constexpr Gate kGate = {0xA4, 0x7C, 21, false};  // APB2ENR / APB2RSTR: SAI1EN
    Block blocks_[2];
    uint32_t gcr_ = 0, pdmcr_ = 0, pdmdly_ = 0;
};

}  // namespace vantrel_chip
