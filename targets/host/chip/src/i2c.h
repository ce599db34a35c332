// I2C1: the controller (master) side of the STM32U5 I2C block, in front of
// the device models on the bus (i2c_bus.h).
//
// Principle of operation
// ----------------------
// Writing CR2 with START sends the address frame: nine SCL periods later
// (SCLL + SCLH + 2 prescaled kernel clocks per bit, the kernel clock from
// RCC_CCIPR1.I2C1SEL) the device's ACK or NACK is known. A write then waits
// for TXDR (TXIS) and moves each byte in nine clocks; a read moves a byte
// into RXDR (RXNE) and stretches the clock until RXDR is read. When NBYTES
// bytes have moved: RELOAD raises TCR and waits for a new NBYTES, AUTOEND
// sends STOP (STOPF), otherwise TC waits for a repeated START or STOP. A
// NACK sends STOP by itself and raises NACKF. A stuck bus (SDA held low)
// keeps BUSY up and START pending for good. The event and error lines are
// (ISR & enabled interrupts). Clearing PE is the block's software reset.
#pragma once

#include <vector>

#include "i2c_bus.h"
#include "model_base.h"

namespace vantrel_chip {

class I2c : public WordPeripheral {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    uint32_t peek32(uint32_t offset) override;
    void reset(bool cancel_events);
    void reset_if_held();

    std::vector<I2cBusDevice*> devices;
    bool stuck = false;
    uint64_t bytes_moved = 0;
    uint32_t kernel_hz() const;
    uint64_t bit_ns() const;

private:
    enum class Phase { Idle, Address, WaitTx, Byte, WaitRxRead, Counted };
    bool clocked() const;
    uint32_t isr() const;
    void update_irq();
    void software_reset();
    void start();
    void stop_condition();
    void schedule(uint64_t at);
    static void on_event(void* self);
    void step();
    void after_byte();
    uint64_t next_change_ns() const;

    uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, timingr_ = 0, timeoutr_ = 0;
    uint32_t flags_ = 0;  // NACKF, STOPF, TC, TCR, BERR, ARLO, OVR
    bool txe_ = true, txis_ = false, rxne_ = false, busy_ = false;
    uint8_t txdr_ = 0, rxdr_ = 0;
    Phase phase_ = Phase::Idle;
    I2cBusDevice* target_ = nullptr;
    bool reading_ = false;
    bool stop_pending_ = false;
    uint32_t remaining_ = 0;  // bytes left of NBYTES
    VcpuEventId ev_ = 0;
    uint64_t ev_at_ = kNever;
    bool ev_line_ = false, er_line_ = false;
    PollWatch poll_;
};

}  // namespace vantrel_chip
