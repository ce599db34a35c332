// EXTI lines 0..15: edge detection on the routed GPIO pin, pending flags per
// edge, interrupt mask, and the EXTI0..EXTI15 vectors.
#include "exti.h"

#include "chip_state.h"

namespace vantrel_chip {

namespace {
constexpr int kExti0Irq = 11;  // EXTI0..EXTI15 are vectors 11..26
constexpr uint32_t kLines = 0xFFFFU;
// Lines 16..25 are internal (PVD, RTC, ...): their bits are writable in the
// configuration registers but no pin reaches them here.
constexpr uint32_t kConfigurable1 = 0x03FFFFFFU;
}  // namespace

void Exti::reset() {
    rtsr1_ = ftsr1_ = rpr1_ = fpr1_ = seccfgr1_ = privcfgr1_ = lockr_ = imr1_ = emr1_ = 0;
    rtsr2_ = ftsr2_ = imr2_ = emr2_ = 0;
    for (uint32_t& r : exticr_) r = 0;
    for (uint32_t& e : events_) e = 0;
    update_lines();
}

void Exti::update_lines() {
    uint32_t asserted = (rpr1_ | fpr1_) & imr1_ & kLines;
    uint32_t changed = asserted ^ line_;
    line_ = asserted;
    Chip* c = chip_or_null();
    if (c == nullptr) return;
    for (int line = 0; line < 16; line++) {
        if (changed & (1U << line)) c->nvic.set_line(kExti0Irq + line, (asserted >> line) & 1U);
    }
}

void Exti::pin_edge(int port, int pin, bool rising) {
    if (pin < 0 || pin >= 16 || routed_port(pin) != port) return;
    const uint32_t bit = 1U << pin;
    const bool triggered = rising ? (rtsr1_ & bit) != 0 : (ftsr1_ & bit) != 0;
    if (!triggered) return;
    if (rising)
        rpr1_ |= bit;
    else
        fpr1_ |= bit;
    if (emr1_ & bit) events_[pin]++;
    update_lines();
}

uint32_t Exti::read32(uint32_t offset) {
    switch (offset) {
        case 0x00: return rtsr1_;
        case 0x04: return ftsr1_;
        case 0x08: return 0;  // SWIER1 reads 0
        case 0x0C: return rpr1_;
        case 0x10: return fpr1_;
        case 0x14: return seccfgr1_;
        case 0x18: return privcfgr1_;
        case 0x20: return rtsr2_;
        case 0x24: return ftsr2_;
        case 0x60: case 0x64: case 0x68: case 0x6C: return exticr_[(offset - 0x60) / 4];
        case 0x70: return lockr_;
        case 0x80: return imr1_;
        case 0x84: return emr1_;
        case 0x90: return imr2_;
        case 0x94: return emr2_;
        default: return 0;
    }
}

void Exti::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case 0x00: rtsr1_ = value & kConfigurable1; break;
        case 0x04: ftsr1_ = value & kConfigurable1; break;
        case 0x08:
            // A software trigger sets the rising-edge pending flag of the line.
            rpr1_ |= value & kConfigurable1;
            break;
        case 0x0C: rpr1_ &= ~value; break;
        case 0x10: fpr1_ &= ~value; break;
        case 0x14: seccfgr1_ = value & kConfigurable1; break;
        case 0x18: privcfgr1_ = value & kConfigurable1; break;
        case 0x20: rtsr2_ = value; break;
        case 0x24: ftsr2_ = value; break;
        case 0x60: case 0x64: case 0x68: case 0x6C: {
            // Each line's field is 8 bits wide; ports A..J are 0..9.
            uint32_t v = 0;
            for (int f = 0; f < 4; f++) {
                uint32_t port = (value >> (8 * f)) & 0xFFU;
                if (port <= 9) v |= port << (8 * f);
            }
            exticr_[(offset - 0x60) / 4] = v;
            break;
        }
        case 0x70: lockr_ |= value & 1U; break;  // set once until reset
        case 0x80: imr1_ = value; break;
        case 0x84: emr1_ = value; break;
        case 0x90: imr2_ = value; break;
        case 0x94: emr2_ = value; break;
        default: break;
    }
    update_lines();
}

}  // namespace vantrel_chip
