// BQ25798: the buck-boost battery charger on I2C1 (address 0x6B), its
// interrupt line on PC6 and the power path of the board.
//
// Principle of operation
// ----------------------
// A register file of 0x49 bytes with the part's power-on values; the first
// byte written after START selects the register, later bytes write it and
// reads continue from it (the pointer increments). REG_RST (register 09 bit
// 6) returns every register to its power-on value; WD_RST clears itself.
//
// The analog side is computed whenever the firmware looks: the time since
// the last look moves charge through the battery (battery.h). With USB
// input, charging is enabled (EN_CHG, not HIZ) and a battery is present, the
// charger runs pre-charge below 3000 mV, fast charge at ICHG (capped by what
// the input limit IINDPM can carry), taper once the cell reaches VREG, and
// termination below ITERM (EN_TERM). Without input the system load comes from
// the battery (negative battery current).
//
// Status registers 1B-1F follow that state. A status change sets its flag
// (22-25, cleared when read); a flag whose mask bit (28-2B) is clear pulls
// the INT line low for 256 us. The ADC (2E ADC_EN) converts bus and battery
// current (signed mA), bus, battery and system voltage (mV), the thermistor
// (0.0976563 % of REGN per unit) and the die temperature (0.5 degC per unit,
// signed).
//
// SDRV_CTRL (register 11 bits 1-2) acts after the write's STOP, at once with
// SDRV_DLY = 1 or 10 s later with 0: shutdown (1) and ship mode (2) cut the
// system's power and end the run with power-off; system power reset (3)
// cuts it briefly: the board power-cycles and the run ends with a reset.
// The USB input is none, a plain 5 V source, or a USB-C source whose
// contract sets VBUS and the current it delivers (set_vbus).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "battery.h"
#include "i2c_bus.h"
#include "vcpu.h"

namespace vantrel_devices {

// None; a plain 5 V source; a USB-C source that sets VBUS through set_vbus.
enum class UsbInput { None, Plain5V, UsbC };

enum class ChargerAction { None, Shutdown, ShipMode, PowerCycle };

struct Bq25798Config {
    UsbInput usb = UsbInput::Plain5V;
    uint32_t usb_source_max_ma = 3000;  // what the source can deliver
    uint32_t usb_mv = 5000;             // VBUS while a source is there
    uint32_t system_load_ma = 250;      // the board's draw at VSYS
};

class Bq25798 : public vantrel_chip::I2cBusDevice {
public:
    static constexpr uint8_t kAddress = 0x6B;
    static constexpr int kIntPort = 2, kIntPin = 6;  // PC6
    static constexpr uint64_t kIntPulseNs = 256000;

    Bq25798(Battery* battery, const Bq25798Config& config = {});
    ~Bq25798() override;
    // Joins I2C1 and releases the INT line (pulled up); a power-on of the part.
    void attach();
    void detach();
    void power_on();

    void set_usb(UsbInput usb);
    // VBUS from a USB-C source (UsbInput::UsbC): voltage and the current it
    // stands behind; 0 mV is no VBUS.
    void set_vbus(uint32_t mv, uint32_t max_ma);
    uint32_t vbus_mv() const { return config_.usb == UsbInput::None ? 0 : config_.usb_mv; }
    UsbInput usb() const { return config_.usb; }
    uint8_t reg(uint8_t index) const { return index < kRegs ? regs_[index] : 0; }
    void set_reg(uint8_t index, uint8_t value) {  // tests: part number, faults
        if (index < kRegs) regs_[index] = value;
    }
    // Every byte written to a register, in order (register, value).
    const std::vector<std::pair<uint8_t, uint8_t>>& writes() const { return writes_; }
    void clear_writes() { writes_.clear(); }
    ChargerAction action() const { return action_; }
    int int_pulses() const { return int_pulses_; }
    bool nack_all = false;  // a part that does not answer (absent or held in reset)

    // Brings the analog side up to now.
    void update();
    uint8_t charge_state() const { return charge_state_; }
    int32_t battery_current_ma() const { return ibat_ma_; }

    // I2C
    uint8_t i2c_address() const override { return kAddress; }
    bool i2c_start(bool read) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read() override;
    void i2c_stop() override;

    static constexpr int kRegs = 0x49;

private:
    void reset_registers();
    void write_reg(uint8_t index, uint8_t value);
    uint16_t reg16(uint8_t index) const { return uint16_t(regs_[index] << 8 | regs_[index + 1]); }
    void put16(uint8_t index, int32_t value);
    void refresh_status();
    void raise_flags(uint32_t flags);
    void convert_adc();
    static void int_release(void* self);
    static void act(void* self);

    Battery* battery_;
    Bq25798Config config_;
    uint8_t regs_[kRegs] = {};
    uint8_t ptr_ = 0;
    bool expect_pointer_ = false;
    bool reg11_written_ = false;
    uint64_t last_ns_ = 0;
    uint8_t charge_state_ = 0;
    int32_t ibat_ma_ = 0;
    int32_t ibus_ma_ = 0;
    uint32_t status_word_ = 0;  // the status bits that raise flags
    std::vector<std::pair<uint8_t, uint8_t>> writes_;
    ChargerAction action_ = ChargerAction::None;
    VcpuEventId int_ev_ = 0, act_ev_ = 0;
    int int_pulses_ = 0;
    bool attached_ = false;
};

}  // namespace vantrel_devices
