// BQ25798 charger driver: register access over the I2C bus with the
// program's own bit-field records, and the few settings the power service
// owns.
#include <bq25798/bq25798.h>
#include <mivo/core.h>
#include <string.h>

#define TAG "bq25798"

namespace {

// Each record is copied to and from its register with a one-byte memcpy, so each must fill exactly
// one byte; the status and fault records likewise match the byte count of their burst reads.
static_assert(sizeof(Bq25798Reg09TerminationControl) == 1, "one register");
static_assert(sizeof(Bq25798Reg0FChargerControl0) == 1, "one register");
static_assert(sizeof(Bq25798Reg10ChargerControl1) == 1, "one register");
static_assert(sizeof(Bq25798Reg11ChargerControl2) == 1, "one register");
static_assert(sizeof(Bq25798Reg12ChargerControl3) == 1, "one register");
static_assert(sizeof(Bq25798Reg14ChargerControl5) == 1, "one register");
static_assert(sizeof(Bq25798Reg17NtcControl0) == 1, "one register");
static_assert(sizeof(Bq25798Reg18NtcControl1) == 1, "one register");
static_assert(sizeof(Bq25798Reg2EADCControl) == 1, "one register");
static_assert(sizeof(Bq25798Reg48PartInformation) == 1, "one register");
static_assert(sizeof(Bq25798ChargerStatus) == 5, "registers 1B..1F");
static_assert(sizeof(Bq25798ChargerFault) == 2, "registers 20..21");

// Upper bounds checked by the three limit setters; each setter writes the value divided by 10, so
// 3300 mA goes out as 330.
constexpr uint32_t kMaxInputCurrentMa = 3300;
constexpr uint32_t kMaxChargeCurrentMa = 5000;
constexpr uint32_t kMaxChargeVoltageMv = 4200;
// Scale factors for the last two ADC words: a thermistor reading of 512 gives about 50.0 percent,
// and a die reading of 0xFFEC (-20) gives -10.0 degC.
constexpr float kThermistorPercentPerUnit = 0.0976563f;
constexpr float kDieDegreesPerUnit = 0.5f;

// Reinterprets a register record as its raw byte; meant only for the one-byte records checked
// above.
template <typename Reg>
uint8_t to_byte(const Reg& reg) {
    uint8_t b;
    memcpy(&b, &reg, 1);
    return b;
}

template <typename Reg>
Reg from_byte(uint8_t b) {
    Reg reg;
    memcpy(&reg, &b, 1);
    return reg;
}

// Read-modify-write of one register through its record.
template <typename Reg, typename F>
bool modify(MivoHalI2cBusHandle* handle, uint8_t reg_number, F change) {
    // When the read fails the write is skipped, so a record built from this zero placeholder is
    // never stored; bits the lambda leaves alone keep the values read from the chip.
    uint8_t b = 0;
    if (!bq25798_read_reg_8(handle, reg_number, &b)) return false;
    Reg reg = from_byte<Reg>(b);
    change(reg);
    return bq25798_write_reg_8(handle, reg_number, to_byte(reg));
}

// Joins two bytes with the first as the high byte: {0x01, 0xF4} gives 500.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

extern "C" {

bool bq25798_read_mem(MivoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, uint8_t len) {
    mivo_check(handle);
    return mivo_hal_i2c_read_mem(handle, BQ25798_I2C_ADDRESS, reg, data, len, BQ25798_I2C_TIMEOUT_MS);
}

bool bq25798_read_reg_8(MivoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data) {
    mivo_check(handle);
    return mivo_hal_i2c_read_reg_8(handle, BQ25798_I2C_ADDRESS, reg, data, BQ25798_I2C_TIMEOUT_MS);
}

bool bq25798_write_reg_8(MivoHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    mivo_check(handle);
    return mivo_hal_i2c_write_reg_8(handle, BQ25798_I2C_ADDRESS, reg, value, BQ25798_I2C_TIMEOUT_MS);
}

bool bq25798_write_reg_16(MivoHalI2cBusHandle* handle, uint8_t reg, uint16_t value) {
    mivo_check(handle);
    return mivo_hal_i2c_write_reg_16(handle, BQ25798_I2C_ADDRESS, reg, value, BQ25798_I2C_TIMEOUT_MS);
}

bool bq25798_init(MivoHalI2cBusHandle* handle) {
    uint8_t b = 0;
    // A failed read leaves b at 0, so PN reads 0 and the result is false either way; the log line
    // is printed in both cases.
    const bool ret = bq25798_read_reg_8(handle, BQ25798_REG_PART_INFORMATION, &b);
    const Bq25798Reg48PartInformation info = from_byte<Bq25798Reg48PartInformation>(b);
    mivo_log_print_format(MivoLogLevelInfo, TAG, "ret: %u pn: %u rev: %u", static_cast<unsigned>(ret),
                          static_cast<unsigned>(info.PN), static_cast<unsigned>(info.DEV_REV));
    return ret && info.PN == 3;
}

bool bq25798_reset(MivoHalI2cBusHandle* handle) {
    // A whole-register write, not read-modify-write: every other field of register 09, ITERM
    // included, goes out as 0 alongside REG_RST.
    Bq25798Reg09TerminationControl reg = {};
    reg.REG_RST = 1;
    return bq25798_write_reg_8(handle, BQ25798_REG_TERMINATION_CONTROL, to_byte(reg));
}

bool bq25798_set_cfg(MivoHalI2cBusHandle* handle) {
    // Each step puts its call on the left of && ok, so every transfer is still attempted after an
    // earlier one fails, and ok only records whether all of them succeeded.
    bool ok = modify<Bq25798Reg10ChargerControl1>(handle, BQ25798_REG_CHARGER_CONTROL_1, [](auto& r) {
        r.WD_RST = 1;
        r.WATCHDOG = 0;  // watchdog off
    });
    // Only a change of VBUS presence raises the interrupt line; the fault
    // interrupts keep their power-on masks.
    const uint8_t masks[4] = {0xFE, 0xFF, 0xFF, 0xFF};
    for (uint8_t i = 0; i < 4; i++) ok = bq25798_write_reg_8(handle, BQ25798_REG_CHARGER_MASK_0 + i, masks[i]) && ok;
    ok = bq25798_adc_enable(handle, true) && ok;
    // Writes every field of register 11 as 0, which also clears the SDRV fields that
    // bq25798_power_switch sets.
    ok = bq25798_write_reg_8(handle, BQ25798_REG_CHARGER_CONTROL_2, to_byte(Bq25798Reg11ChargerControl2{})) && ok;
    ok = modify<Bq25798Reg12ChargerControl3>(handle, BQ25798_REG_CHARGER_CONTROL_3,
                                             [](auto& r) { r.PFM_FWD_DIS = 1; }) &&
         ok;
    ok = modify<Bq25798Reg14ChargerControl5>(handle, BQ25798_REG_CHARGER_CONTROL_5, [](auto& r) {
             r.EN_EXTILIM = 0;
             r.EN_IBAT = 1;
             r.SFET_PRESENT = 1;
         }) &&
         ok;
    // The NTC registers are built from zero and written whole, so their reserved bit goes out as
    // 0.
    Bq25798Reg17NtcControl0 ntc0 = {};
    ntc0.JEITA_VSET = 3;
    ntc0.JEITA_ISETH = 2;
    ntc0.JEITA_ISETC = 1;
    ok = bq25798_write_reg_8(handle, BQ25798_REG_NTC_CONTROL_0, to_byte(ntc0)) && ok;
    Bq25798Reg18NtcControl1 ntc1 = {};
    ntc1.TS_COOL = TsCool_5;
    ntc1.TS_WARM = TsWarm_55;
    ntc1.BHOT = BHot_60;
    ntc1.BCOLD = BCold_n10;
    ntc1.TS_IGNORE = 0;
    ok = bq25798_write_reg_8(handle, BQ25798_REG_NTC_CONTROL_1, to_byte(ntc1)) && ok;
    // 500 mA passes the check and is sent as 50 to the 16-bit register pair at 06.
    ok = bq25798_set_input_current_limit(handle, 500) && ok;
    return ok;
}

bool bq25798_adc_enable(MivoHalI2cBusHandle* handle, bool enabled) {
    // Rate, sample and averaging settings go out as 0 on every call, whichever way ADC_EN is set.
    Bq25798Reg2EADCControl reg = {};
    reg.ADC_EN = enabled ? 1 : 0;
    return bq25798_write_reg_8(handle, BQ25798_REG_ADC_CONTROL, to_byte(reg));
}

bool bq25798_get_charger_status(MivoHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    mivo_check(status);
    // Five bytes from 1B onward in one burst, matching the record's byte order given in the
    // header.
    uint8_t bytes[sizeof(Bq25798ChargerStatus)];
    if (!bq25798_read_mem(handle, BQ25798_REG_CHARGER_STATUS_0, bytes, sizeof bytes)) return false;
    memcpy(status, bytes, sizeof bytes);
    return true;
}

bool bq25798_get_charger_fault(MivoHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    mivo_check(fault);
    uint8_t bytes[sizeof(Bq25798ChargerFault)];
    if (!bq25798_read_mem(handle, BQ25798_REG_FAULT_STATUS_0, bytes, sizeof bytes)) return false;
    memcpy(fault, bytes, sizeof bytes);
    return true;
}

bool bq25798_get_charger_irq_flags(MivoHalI2cBusHandle* handle, uint32_t* flags) {
    mivo_check(flags);
    uint8_t b[4];
    // Byte 0 (register 22) lands in bits 0..7 and byte 3 (register 25) in bits 24..31, matching
    // Bq25798ChargerFlag.
    if (!bq25798_read_mem(handle, BQ25798_REG_CHARGER_FLAG_0, b, sizeof b)) return false;
    *flags = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
             (static_cast<uint32_t>(b[3]) << 24);
    return true;
}

bool bq25798_get_adc_values(MivoHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    mivo_check(values);
    uint8_t first[6];
    // The first burst covers registers 31..36: bus current, battery current and bus voltage, two
    // bytes each, high byte first.
    if (!bq25798_read_mem(handle, BQ25798_REG_IBUS_ADC, first, sizeof first)) return false;
    values->usb_i = static_cast<int16_t>(be16(first + 0));
    values->bat_i = static_cast<int16_t>(be16(first + 2));
    values->usb_v = be16(first + 4);
    uint8_t second[8];
    // If this second read fails, usb_i, bat_i and usb_v have already been written while the other
    // fields keep their old values.
    if (!bq25798_read_mem(handle, BQ25798_REG_VBAT_ADC, second, sizeof second)) return false;
    values->bat_v = be16(second + 0);
    values->sys_v = be16(second + 2);
    values->temp_bat_pct = static_cast<float>(be16(second + 4)) * kThermistorPercentPerUnit;
    // The die word is cast to int16_t before scaling, so a value below 0 degC stays negative
    // instead of becoming a large positive count.
    values->temp_charger = static_cast<float>(static_cast<int16_t>(be16(second + 6))) * kDieDegreesPerUnit;
    return true;
}

bool bq25798_set_input_current_limit(MivoHalI2cBusHandle* handle, uint32_t value_ma) {
    mivo_check(value_ma <= kMaxInputCurrentMa);
    // The register unit is 10 mA, rounded down: 1234 mA is written as 123.
    return bq25798_write_reg_16(handle, BQ25798_REG_INPUT_CURRENT_LIMIT, static_cast<uint16_t>(value_ma / 10U));
}

bool bq25798_set_charge_current_limit(MivoHalI2cBusHandle* handle, uint32_t value_ma) {
    mivo_check(value_ma <= kMaxChargeCurrentMa);
    // Within the check, 5000 mA becomes 500, which fits the 9-bit mask (511), so the mask never
    // drops a bit of an accepted value.
    return bq25798_write_reg_16(handle, BQ25798_REG_CHARGE_CURRENT_LIMIT,
                                static_cast<uint16_t>((value_ma / 10U) & 0x1FFU));
}

bool bq25798_set_charge_voltage_limit(MivoHalI2cBusHandle* handle, uint32_t value_mv) {
    mivo_check(value_mv <= kMaxChargeVoltageMv);
    return bq25798_write_reg_16(handle, BQ25798_REG_CHARGE_VOLTAGE_LIMIT,
                                static_cast<uint16_t>((value_mv / 10U) & 0x7FFU));
}

bool bq25798_charge_enable(MivoHalI2cBusHandle* handle, bool enabled) {
    // Read-modify-write, so only EN_CHG changes and the other control-0 switches keep their
    // current state.
    return modify<Bq25798Reg0FChargerControl0>(handle, BQ25798_REG_CHARGER_CONTROL_0,
                                               [enabled](auto& r) { r.EN_CHG = enabled ? 1 : 0; });
}

bool bq25798_power_switch(MivoHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    mivo_check(static_cast<uint32_t>(mode) <= Bq25798PowerReset);
    // SDRV_DLY is set together with the mode; the & 3 keeps the mode inside the 2-bit field, which
    // the check above already ensures.
    return modify<Bq25798Reg11ChargerControl2>(handle, BQ25798_REG_CHARGER_CONTROL_2, [mode](auto& r) {
        r.SDRV_DLY = 1;
        r.SDRV_CTRL = static_cast<uint8_t>(mode) & 3U;
    });
}

}  // extern "C"
