// General-purpose I/O port.
#pragma once

#include "model_base.h"

namespace vantrel_chip {

class Gpio : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void reset(int port);
    void reset_if_held();
    bool output(int pin) const { return (odr_ >> pin) & 1U; }
    void set_input(int pin, bool level);
    PinDrive drive(int pin) const;
    void watch(int pin, PinWatch fn, void* context);
    // Input levels of all 16 pins as the input stage sees them (IDR
    // without the clock gate).
    uint32_t levels() const;

private:
    uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, lckr_ = 0, afr_[2] = {0, 0}, hslvr_ = 0,
             seccfgr_ = 0;
    uint32_t driven_ = 0, driven_level_ = 0;
    int port_ = 0;
    Gate gate_{};
    // Devices on the other end of a pin, told when its drive changes.
    struct Watcher {
        PinWatch fn = nullptr;
        void* context = nullptr;
        PinDrive last = PinDrive::Released;
    };
    Watcher watchers_[16];
    uint32_t last_levels_ = 0;
    void notify_changes();
};

}  // namespace vantrel_chip
