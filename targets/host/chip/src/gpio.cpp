// GPIO ports.
#include "chip_state.h"

namespace vantrel_chip {
void Gpio::reset_if_held() {
    if (!gate_in_reset(gate_)) return;
    // Runs only while the gate is held in reset. reset() also resyncs each watcher's last drive
    // and last_levels_ to the reset state.
    reset(port_);
    // A reset pulse during a run releases every pin, as on the chip.
    notify_changes();
}

PinDrive Gpio::drive(int pin) const {
    // Each pin has a 2-bit MODER field, and only mode 1 (output) drives. An open-drain output
    // (OTYPER bit set) pulls low or lets go, and never drives high.
    uint32_t mode = (moder_ >> (2 * pin)) & 3U;
    if (mode != 1) return PinDrive::Released;  // input, alternate function, analog
    bool high = (odr_ >> pin) & 1U;
    if ((otyper_ >> pin) & 1U) return high ? PinDrive::Released : PinDrive::Low;
    return high ? PinDrive::High : PinDrive::Low;
}

void Gpio::watch(int pin, PinWatch fn, void* context) {
    watchers_[pin].fn = fn;
    watchers_[pin].context = context;
    // Storing the current drive means the callback fires only on later changes, not when it is
    // registered.
    watchers_[pin].last = drive(pin);
}

uint32_t Gpio::levels() const {
    uint32_t v = 0;
    for (int pin = 0; pin < 16; pin++) {
        uint32_t mode = (moder_ >> (2 * pin)) & 3U, pull = (pupdr_ >> (2 * pin)) & 3U;
        bool level;
        // The priority is: an output that is driving, then analog (reads 0), then an external
        // level set through set_input, then the pull. Only a pull of 1 reads high. A released
        // open-drain pin falls through to the external level or the pull.
        bool open_drain_released = mode == 1 && ((otyper_ >> pin) & 1U) && ((odr_ >> pin) & 1U);
        if (mode == 1 && !open_drain_released)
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

void Gpio::notify_changes() {
    // Edges for the EXTI lines routed to this port.
    uint32_t now_levels = levels();
    // The XOR leaves one bit per pin whose level changed, and a value of 0 skips the EXTI loop.
    uint32_t changed = now_levels ^ last_levels_;
    last_levels_ = now_levels;
    for (int pin = 0; changed != 0 && pin < 16; pin++) {
        if (changed & (1U << pin)) chip().exti.pin_edge(port_, pin, (now_levels >> pin) & 1U);
    }
    // Watchers compare drive, not level, so a pin that only changes its external input level does
    // not call them.
    for (int pin = 0; pin < 16; pin++) {
        Watcher& w = watchers_[pin];
        if (w.fn == nullptr) continue;
        PinDrive now = drive(pin);
        if (now == w.last) continue;
        w.last = now;
        w.fn(w.context);
    }
}

void Gpio::reset(int port) {
    port_ = port;
    gate_ = gate(0x8C, 0x64, static_cast<uint32_t>(port));  // AHB2ENR1 / AHB2RSTR1: GPIOxEN
    // Ports 0 and 1 have their own reset values. Every other port starts with all MODER bits set,
    // which is mode 3 (analog) on every pin.
    moder_ = port == 0 ? 0xABFFFFFFU : port == 1 ? 0xFFFFFEBFU : 0xFFFFFFFFU;
    otyper_ = 0;
    ospeedr_ = port == 0 ? 0x0C000000U : port == 1 ? 0x000000C0U : 0;
    pupdr_ = port == 0 ? 0x64000000U : port == 1 ? 0x00000100U : 0;
    odr_ = 0, lckr_ = 0, afr_[0] = afr_[1] = 0, hslvr_ = 0, seccfgr_ = 0;
    // Resyncing here means the reset does not report changes for the values it just set. driven_
    // and driven_level_ are left alone, so external inputs survive a reset.
    for (int pin = 0; pin < 16; pin++) watchers_[pin].last = drive(pin);
    last_levels_ = levels();
}

void Gpio::set_input(int pin, bool level) {
    // Once a pin's bit is set in driven_, levels() uses driven_level_ in place of the pull
    // whenever the pin is not driving as an output.
    driven_ |= 1U << pin;
    if (level)
        driven_level_ |= 1U << pin;
    else
        driven_level_ &= ~(1U << pin);
    notify_changes();
}

uint32_t Gpio::read32(uint32_t offset) {
    // With the gate closed, reads return 0 and writes are ignored.
    if (!gate_open(gate_)) return 0;
    switch (offset) {
        case 0x00: return moder_;
        case 0x04: return otyper_;
        case 0x08: return ospeedr_;
        case 0x0C: return pupdr_;
        case 0x10: return levels();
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
    if (!gate_open(gate_)) return;
    switch (offset) {
        case 0x00: moder_ = value; break;
        case 0x04: otyper_ = value & 0xFFFFU; break;
        case 0x08: ospeedr_ = value; break;
        case 0x0C: pupdr_ = value; break;
        case 0x14: odr_ = value & 0xFFFFU; break;
        // BSRR: the high half clears and the low half sets. For value 0x00010001, bit 0 is cleared
        // first and then set, so the pin ends up 1.
        case 0x18: odr_ = (odr_ & ~(value >> 16)) | (value & 0xFFFFU); break;  // set wins over reset
        case 0x1C: lckr_ = value & 0x1FFFFU; break;
        case 0x20: afr_[0] = value; break;
        case 0x24: afr_[1] = value; break;
        // BRR clears the pins named in the low half.
        case 0x28: odr_ &= ~(value & 0xFFFFU); break;
        case 0x2C: hslvr_ = value & 0xFFFFU; break;
        case 0x30: seccfgr_ = value & 0xFFFFU; break;
        default: break;
    }
    // Every write, even to a register that has no effect on pins, rechecks levels and drives. Only
    // real changes are reported.
    notify_changes();
}

bool chip_gpio_output(int port, int pin) {
    // Host calls accept ports 0 to 9 and pins 0 to 15. Outside that range they return false or
    // Released, or do nothing.
    if (port < 0 || port >= 10 || pin < 0 || pin >= 16) return false;
    return chip().gpio[static_cast<size_t>(port)].output(pin);
}

void chip_gpio_set_input(int port, int pin, bool level) {
    if (port < 0 || port >= 10 || pin < 0 || pin >= 16) return;
    chip().gpio[static_cast<size_t>(port)].set_input(pin, level);
}

PinDrive chip_gpio_drive(int port, int pin) {
    if (port < 0 || port >= 10 || pin < 0 || pin >= 16) return PinDrive::Released;
    return chip().gpio[static_cast<size_t>(port)].drive(pin);
}

void chip_gpio_watch(int port, int pin, PinWatch fn, void* context) {
    if (port < 0 || port >= 10 || pin < 0 || pin >= 16) return;
    chip().gpio[static_cast<size_t>(port)].watch(pin, fn, context);
}

}  // namespace vantrel_chip
