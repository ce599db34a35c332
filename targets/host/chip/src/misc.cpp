// Random generator, flash interface registers, GPIO ports and the instruction
// cache.
#include "models.h"

namespace vantrel_chip {

// ---- RNG ---------------------------------------------------------------------
namespace {
// The first word is ready 20 000 ns after the enable bit goes from 0 to 1, and each later word 1
// 000 ns after the previous data read.
constexpr uint64_t kRngFirstWordNs = 20000, kRngNextWordNs = 1000;
}

// The RNG answers only while bit 18 of the RCC word at 0x8C is set and bit 18 of the word at 0x64
// is clear; otherwise reads give 0 and writes are dropped.
bool Rng::clocked() const { return chip().rcc.clock_on(0x8C, 18) && !chip().rcc.in_reset(0x64, 18); }

// The seed is kept so that reset_if_held can restart the same sequence, and ready_at_ = kNever
// means no word is ready until the enable bit is written.
void Rng::reset(uint64_t seed) {
    cr_ = 0x00800D00U;  // reset configuration of the conditioning stage
    htcr_ = 0x000072ACU;
    state_ = seed_ = seed;
    ready_at_ = kNever;
    poll_.forget();
}

// Because the stored seed is reused, holding the RCC reset replays the random words from the
// start.
void Rng::reset_if_held() {
    if (chip().rcc.in_reset(0x64, 18)) reset(seed_);
}

uint32_t Rng::peek32(uint32_t offset) {
    if (!clocked()) return 0;
    switch (offset) {
        case 0x0: return cr_;
        // Bit 0 of the status word is computed from the clock, not stored: it is 1 once the
        // generator is enabled and virtual time has reached ready_at_.
        case 0x4: return ((cr_ & 4U) && now_ns() >= ready_at_) ? 1U : 0U;
        case 0x10: return htcr_;
        default: return 0;
    }
}

uint32_t Rng::read32(uint32_t offset) {
    if (!clocked()) return 0;
    // Reading the data word before a word is ready returns 0 and leaves the state unchanged; each
    // successful read advances the state and pushes readiness 1 000 ns ahead.
    if (offset == 0x8) {
        poll_.forget();
        if (!((cr_ & 4U) && now_ns() >= ready_at_)) return 0;
        // splitmix64: a fixed seed gives the same words on every run.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        ready_at_ = now_ns() + kRngNextWordNs;
        return static_cast<uint32_t>(z >> 32);
    }
    uint32_t v = peek32(offset);
    // A status poll in thread mode jumps virtual time to ready_at_ on its second identical read
    // instead of spinning; for example, with the enable at t=0, a second read of 0 at t=100 waits
    // to t=20 000 and returns 1.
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
            // Bit 30 is never stored, so it always reads back as 0.
            cr_ = value & ~(1U << 30);
            // Only a 0-to-1 change of the enable bit restarts the first-word delay, so rewriting
            // CR with the bit already set keeps the current ready time.
            if (on && !was) ready_at_ = now_ns() + kRngFirstWordNs;
            if (!on) ready_at_ = kNever;
            break;
        }
        case 0x10: htcr_ = value; break;
        default: break;
    }
}

// ---- FLASH interface ---------------------------------------------------------
void FlashRegs::reset(uint32_t optr) {
    r_.fill(0);
    r_[0x00 / 4] = 0x00000000U;
    r_[0x28 / 4] = 0xC0000000U;  // LOCK, OPTLOCK
    // The caller supplies the option register value, and writes to it are ignored below.
    r_[0x40 / 4] = optr;
    r_[0x44 / 4] = 0x0800007FU;
    r_[0x48 / 4] = 0x0BF9007FU;
}

uint32_t FlashRegs::read32(uint32_t offset) {
    // The array covers offsets up to 0x10C, so any larger offset reads 0 and ignores writes.
    if (offset >= r_.size() * 4) return 0;
    switch (offset) {
        case 0x08: case 0x0C: case 0x10: case 0x18: case 0x1C: return 0;  // key registers read as 0
        case 0x20: case 0x24: return 0;  // no operation is ever running: BSY and the error flags read 0
        default: return r_[offset / 4];
    }
}

void FlashRegs::write32(uint32_t offset, uint32_t value) {
    if (offset >= r_.size() * 4) return;
    switch (offset) {
        case 0x00: r_[0] = value & 0x0000790FU; break;
        case 0x40: break;  // option bytes change only through programming
        default: r_[offset / 4] = value; break;
    }
}

// ---- GPIO --------------------------------------------------------------------
void Gpio::reset(int port) {
    // Ports 0 and 1 have their own reset values; every other port sets all pins to mode 3, whose
    // input reads 0 in read32.
    moder_ = port == 0 ? 0xABFFFFFFU : port == 1 ? 0xFFFFFEBFU : 0xFFFFFFFFU;
    otyper_ = 0;
    ospeedr_ = port == 0 ? 0x0C000000U : port == 1 ? 0x000000C0U : 0;
    pupdr_ = port == 0 ? 0x64000000U : port == 1 ? 0x00000100U : 0;
    odr_ = 0, lckr_ = 0, afr_[0] = afr_[1] = 0, hslvr_ = 0, seccfgr_ = 0;
}

// This marks the pin as driven from outside; reset() does not touch driven_, so outside levels
// stay in place across a port reset.
void Gpio::set_input(int pin, bool level) {
    driven_ |= 1U << pin;
    if (level)
        driven_level_ |= 1U << pin;
    else
        driven_level_ &= ~(1U << pin);
}

uint32_t Gpio::read32(uint32_t offset) {
    switch (offset) {
        case 0x00: return moder_;
        case 0x04: return otyper_;
        case 0x08: return ospeedr_;
        case 0x0C: return pupdr_;
        // Each pin's input is chosen in this order: output mode reads ODR, analog reads 0, an
        // outside drive gives its level, and otherwise only a pull-up (code 1) reads 1; for
        // example, pin 3 in input mode with pull code 1 and no drive reads 1.
        case 0x10: {
            uint32_t v = 0;
            for (int pin = 0; pin < 16; pin++) {
                uint32_t mode = (moder_ >> (2 * pin)) & 3U, pull = (pupdr_ >> (2 * pin)) & 3U;
                bool level;
                if (mode == 1)
                    level = (odr_ >> pin) & 1U;
                else if (mode == 3)
                    level = false;  // analog: the input buffer is off
                else if (driven_ & (1U << pin))
                    level = (driven_level_ >> pin) & 1U;
                else
                    level = pull == 1;
                if (level) v |= 1U << pin;
            }
            return v;
        }
        case 0x14: return odr_;
        case 0x1C: return lckr_;
        case 0x20: return afr_[0];
        case 0x24: return afr_[1];
        case 0x2C: return hslvr_;
        case 0x30: return seccfgr_;
        default: return 0;
    }
}

void Gpio::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x00: moder_ = value; break;
        case 0x04: otyper_ = value & 0xFFFFU; break;
        case 0x08: ospeedr_ = value; break;
        case 0x0C: pupdr_ = value; break;
        case 0x14: odr_ = value & 0xFFFFU; break;
        // For example, 0x00010001 clears pin 0 and then sets it, which leaves it at 1.
        case 0x18: odr_ = (odr_ & ~(value >> 16)) | (value & 0xFFFFU); break;  // set wins over reset
        case 0x1C: lckr_ = value & 0x1FFFFU; break;
        case 0x20: afr_[0] = value; break;
        case 0x24: afr_[1] = value; break;
        case 0x28: odr_ &= ~(value & 0xFFFFU); break;
        case 0x2C: hslvr_ = value & 0xFFFFU; break;
        case 0x30: seccfgr_ = value & 0xFFFFU; break;
        default: break;
    }
}

// Out-of-range ports (0..9) or pins (0..15) read as low instead of indexing the array.
bool chip_gpio_output(int port, int pin) {
    if (port < 0 || port >= 10 || pin < 0 || pin >= 16) return false;
    return chip().gpio[static_cast<size_t>(port)].output(pin);
}

void chip_gpio_set_input(int port, int pin, bool level) {
    if (port < 0 || port >= 10 || pin < 0 || pin >= 16) return;
    chip().gpio[static_cast<size_t>(port)].set_input(pin, level);
}

// ---- ICACHE ------------------------------------------------------------------
uint32_t ICache::read32(uint32_t offset) {
    switch (offset) {
        case 0x00: return cr_;
        case 0x04: return sr_;
        case 0x08: return ier_;
        default: return 0;
    }
}

void ICache::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x00:
            // Invalidation completes at once here; BSYENDF reports it.
            if (value & 2U) sr_ |= 2U;
            cr_ = value & ~2U;
            break;
        // Only bits 1 and 2 can be enabled or cleared; a write to offset 0x0C clears just the bits
        // that are set in the value.
        case 0x08: ier_ = value & 6U; break;
        case 0x0C: sr_ &= ~(value & 6U); break;
        default: break;
    }
}

}  // namespace vantrel_chip
