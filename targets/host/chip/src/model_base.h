// What every register model shares: virtual time, word-wide register
// access, plain register blocks and poll detection.
#pragma once

#include <stdint.h>

#include <array>

#include "chip.h"
#include "vcpu.h"

namespace vantrel_chip {

inline uint64_t now_ns() { return vcpu_time_ns(); }
constexpr uint64_t kNever = UINT64_MAX;
constexpr uint32_t kCoreAccessNs = 10;
constexpr uint32_t kBusAccessNs = 20;

// A peripheral whose registers are 32-bit words; narrower accesses read the
// word and merge into it.
class WordPeripheral : public Peripheral {
public:
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
    // Value without side effects, for merging narrow writes.
    virtual uint32_t peek32(uint32_t offset) { return read32(offset); }
};

// A peripheral's bus clock enable and reset bits in RCC (offsets of the
// ENR and RSTR registers). A gated peripheral whose clock is off or whose
// reset is held does not respond: reads give 0, writes are lost.
struct Gate {
    uint32_t enr_offset = 0;
    uint32_t rstr_offset = 0;
    uint32_t bit = 0;
    bool always_on = true;
};
constexpr Gate gate(uint32_t enr_offset, uint32_t rstr_offset, uint32_t bit) {
    return Gate{enr_offset, rstr_offset, bit, false};
}
bool gate_open(const Gate& g);
bool gate_in_reset(const Gate& g);

// Registers that hold what was written (SYSCFG, DBGMCU, EXTI).
class PlainBlock : public WordPeripheral {
public:
    explicit PlainBlock(uint32_t cost = kBusAccessNs, Gate g = Gate{}) : cost_(cost), gate_(g) {}
    uint32_t read32(uint32_t offset) override { return gate_open(gate_) ? words_[(offset & 0xFFF) / 4] : 0; }
    void write32(uint32_t offset, uint32_t value) override {
        if (gate_open(gate_)) words_[(offset & 0xFFF) / 4] = value;
    }
    uint32_t access_ns() const override { return cost_; }
    void reset() { words_.fill(0); }
    void reset_if_held() {
        if (gate_in_reset(gate_)) reset();
    }
    std::array<uint32_t, 1024> words_{};

private:
    uint32_t cost_;
    Gate gate_;
};

// Polls are only shortened in thread mode: an interrupt handler that reads a
// status register twice must not move time.
inline bool may_wait() { return vcpu_is_running() && vcpu_current_exception() == 0; }

// Detects a driver polling one register: the same value read twice in a row
// with nothing else written to the block in between. since_ns is when the
// current run of identical reads began.
struct PollWatch {
    uint32_t offset = UINT32_MAX;
    uint32_t value = 0;
    uint64_t since_ns = 0;
    bool repeated(uint32_t off, uint32_t v) {
        bool same = off == offset && v == value;
        if (!same) since_ns = now_ns();
        offset = off;
        value = v;
        return same;
    }
    void forget() { offset = UINT32_MAX; }
};

}  // namespace vantrel_chip
