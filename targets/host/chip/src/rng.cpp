// True random number generator.
#include "chip_state.h"

namespace vantrel_chip {
namespace {
// The first word is ready 20 µs after the generator starts, and each later word 1 µs after the
// previous one was read.
constexpr uint64_t kRngFirstWordNs = 20000, kRngNextWordNs = 1000;
}

// Register access needs bit 18 set in the enable register at 0x8C and bit 18 clear in the reset
// register at 0x64. Otherwise reads return 0 and writes are dropped.
bool Rng::clocked() const { return chip().rcc.clock_on(0x8C, 18) && !chip().rcc.in_reset(0x64, 18); }

bool Rng::kernel_clocked() const { return chip().rcc.rng_kernel_hz() != 0; }

// Arms the first-word timer only while it is unarmed. ready_at_ stays kNever while bit 2 of cr_ is
// clear or the kernel clock is missing, so a kernel clock that arrives later starts the timer on
// the next register access.
void Rng::start_if_clocked() {
    if ((cr_ & 4U) && ready_at_ == kNever && kernel_clocked()) ready_at_ = now_ns() + kRngFirstWordNs;
}

void Rng::reset(uint64_t seed) {
    cr_ = 0x00800D00U;  // reset configuration of the conditioning stage
    htcr_ = 0x000072ACU;
    // seed_ is kept, so reset_if_held restarts the same word sequence.
    state_ = seed_ = seed;
    ready_at_ = kNever;
    poll_.forget();
}

void Rng::reset_if_held() {
    if (chip().rcc.in_reset(0x64, 18)) reset(seed_);
}

uint32_t Rng::peek32(uint32_t offset) {
    if (!clocked()) return 0;
    start_if_clocked();
    switch (offset) {
        case 0x0: return cr_;
        case 0x4: {
            uint32_t v = ((cr_ & 4U) && now_ns() >= ready_at_) ? 1U : 0U;
            if ((cr_ & 4U) && !(cr_ & (1U << 5)) && !kernel_clocked()) v |= 1U << 1;  // CECS
            return v;
        }
        case 0x10: return htcr_;
        default: return 0;
    }
}

uint32_t Rng::read32(uint32_t offset) {
    if (!clocked()) return 0;
    if (offset == 0x8) {
        poll_.forget();
        if (!((cr_ & 4U) && now_ns() >= ready_at_)) return 0;
        // splitmix64: a fixed seed gives the same words on every run.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // Each read consumes the word; with bit 2 clear or the word not yet due, the read returns
        // 0 and state_ does not advance.
        ready_at_ = now_ns() + kRngNextWordNs;
        return static_cast<uint32_t>(z >> 32);
    }
    uint32_t v = peek32(offset);
    // A status read that repeats the previous value while a word is still pending moves virtual
    // time to ready_at_, so the guest does not spin.
    if (offset == 0x4 && poll_.repeated(offset, v) && may_wait() && !(v & 1U) && (cr_ & 4U) && ready_at_ != kNever &&
        ready_at_ > now_ns()) {
        vcpu_wait_for_event(ready_at_);
        v = peek32(offset);
        poll_.forget();
    }
    return v;
}

void Rng::write32(uint32_t offset, uint32_t value) {
    if (!clocked()) return;
    poll_.forget();
    switch (offset) {
        case 0x0: {
            bool was = cr_ & 4U, on = value & 4U;
            cr_ = value & ~(1U << 30);
            // Only a 0-to-1 change of bit 2 restarts the 20 µs delay. Clearing bit 2 drops any
            // pending word.
            if (on && !was) {
                ready_at_ = kNever;
                start_if_clocked();
            }
            if (!on) ready_at_ = kNever;
            break;
        }
        case 0x10: htcr_ = value; break;
        default: break;
    }
}

}  // namespace vantrel_chip
