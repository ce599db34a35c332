// The I2C bus between the I2C1 model and the device models on it (host code
// only).
//
// The bus is modelled byte by byte: the controller model charges each byte's
// nine clocks at the rate TIMINGR gives and calls the addressed device when
// the byte has crossed the wire. A device answers the address and every byte
// it receives with an ACK (true) or a NACK (false), and hands out a byte for
// each one the controller reads.
#pragma once

#include <stdint.h>

namespace vantrel_chip {

class I2cBusDevice {
public:
    virtual ~I2cBusDevice() = default;
    virtual uint8_t i2c_address() const = 0;  // 7-bit address
    // START (or repeated START) with this device's address; false: NACK.
    virtual bool i2c_start(bool read) = 0;
    virtual bool i2c_write(uint8_t byte) = 0;  // false: NACK
    virtual uint8_t i2c_read() = 0;
    virtual void i2c_stop() = 0;
};

// Devices on I2C1 (several may share it; one per address). nullptr-safe detach.
void chip_i2c1_attach(I2cBusDevice* device);
void chip_i2c1_detach(I2cBusDevice* device);
// A device holding SDA low: no START can be generated while it lasts.
void chip_i2c1_set_stuck(bool stuck);
// Transfers seen since the chip opened: every byte written per device address.
uint64_t chip_i2c1_bytes_moved();

}  // namespace vantrel_chip
