// The BQ25798 buck-boost battery charger on the I2C bus (address 0x6B):
// identity, the one-time configuration, status/fault/flag/ADC reads, and the
// limits and switches changed at run time. Every function takes the bus
// handle; the caller acquires and releases the bus around a group of calls.
// Bus failures are returned as false; a null handle or record, a limit out
// of range and an unknown power-switch mode are failed checks.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <mivo_hal/mivo_hal_i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BQ25798_I2C_ADDRESS 0xD6  // 0x6B in the bus layer's 8-bit form
#define BQ25798_I2C_TIMEOUT_MS 50

// Register numbers.
#define BQ25798_REG_CHARGE_VOLTAGE_LIMIT 0x01
#define BQ25798_REG_CHARGE_CURRENT_LIMIT 0x03
#define BQ25798_REG_INPUT_CURRENT_LIMIT 0x06
#define BQ25798_REG_TERMINATION_CONTROL 0x09
#define BQ25798_REG_CHARGER_CONTROL_0 0x0F
#define BQ25798_REG_CHARGER_CONTROL_1 0x10
#define BQ25798_REG_CHARGER_CONTROL_2 0x11
#define BQ25798_REG_CHARGER_CONTROL_3 0x12
#define BQ25798_REG_CHARGER_CONTROL_5 0x14
#define BQ25798_REG_NTC_CONTROL_0 0x17
#define BQ25798_REG_NTC_CONTROL_1 0x18
#define BQ25798_REG_CHARGER_STATUS_0 0x1B
#define BQ25798_REG_FAULT_STATUS_0 0x20
#define BQ25798_REG_CHARGER_FLAG_0 0x22
#define BQ25798_REG_CHARGER_MASK_0 0x28
#define BQ25798_REG_ADC_CONTROL 0x2E
#define BQ25798_REG_IBUS_ADC 0x31
#define BQ25798_REG_VBAT_ADC 0x3B
#define BQ25798_REG_PART_INFORMATION 0x48

typedef struct {
    uint8_t ITERM : 5;
    uint8_t STOP_WD_CHG : 1;
    uint8_t REG_RST : 1;
    uint8_t _RSVD : 1;
} Bq25798Reg09TerminationControl;

typedef struct {
    uint8_t EN_BACKUP : 1;
    uint8_t EN_TERM : 1;
    uint8_t EN_HIZ : 1;
    uint8_t FORCE_ICO : 1;
    uint8_t EN_ICO : 1;
    uint8_t EN_CHG : 1;
    uint8_t FORCE_IBATDIS : 1;
    uint8_t EN_AUTO_IBATDIS : 1;
} Bq25798Reg0FChargerControl0;

typedef struct {
    uint8_t WATCHDOG : 3;
    uint8_t WD_RST : 1;
    uint8_t VAC_OVP : 2;
    uint8_t VBUS_BACKUP : 2;
} Bq25798Reg10ChargerControl1;

typedef struct {
    uint8_t SDRV_DLY : 1;
    uint8_t SDRV_CTRL : 2;
    uint8_t HVDCP_EN : 1;
    uint8_t EN_9V : 1;
    uint8_t EN_12V : 1;
    uint8_t AUTO_INDET_EN : 1;
    uint8_t FORCE_INDET : 1;
} Bq25798Reg11ChargerControl2;

typedef struct {
    uint8_t DIS_FWD_OOA : 1;
    uint8_t DIS_OTG_OOA : 1;
    uint8_t DIS_LDO : 1;
    uint8_t WKUP_DLY : 1;
    uint8_t PFM_FWD_DIS : 1;
    uint8_t PFM_OTG_DIS : 1;
    uint8_t EN_OTG : 1;
    uint8_t DIS_ACDRV : 1;
} Bq25798Reg12ChargerControl3;

typedef struct {
    uint8_t EN_BATOC : 1;
    uint8_t EN_EXTILIM : 1;
    uint8_t EN_IINDPM : 1;
    uint8_t IBAT_REG : 2;
    uint8_t EN_IBAT : 1;
    uint8_t _RSVD : 1;
    uint8_t SFET_PRESENT : 1;
} Bq25798Reg14ChargerControl5;

typedef struct {
    uint8_t _RSVD : 1;
    uint8_t JEITA_ISETC : 2;
    uint8_t JEITA_ISETH : 2;
    uint8_t JEITA_VSET : 3;
} Bq25798Reg17NtcControl0;

typedef enum { TsCool_5 = 0, TsCool_10 = 1, TsCool_15 = 2, TsCool_20 = 3 } Bq25798TsCool;
typedef enum { TsWarm_40 = 0, TsWarm_45 = 1, TsWarm_50 = 2, TsWarm_55 = 3 } Bq25798TsWarm;
typedef enum { BHot_55 = 0, BHot_60 = 1, BHot_65 = 2, BHot_Disable = 3 } Bq25798BHot;
typedef enum { BCold_n10 = 0, BCold_n20 = 1 } Bq25798BCold;

typedef struct {
    uint8_t TS_IGNORE : 1;
    uint8_t BCOLD : 1;
    uint8_t BHOT : 2;
    uint8_t TS_WARM : 2;
    uint8_t TS_COOL : 2;
} Bq25798Reg18NtcControl1;

typedef struct {
    uint8_t _RSVD : 2;
    uint8_t ADC_AVG_INIT : 1;
    uint8_t ADC_AVG : 1;
    uint8_t ADC_SAMPLE : 2;
    uint8_t ADC_RATE : 1;
    uint8_t ADC_EN : 1;
} Bq25798Reg2EADCControl;

typedef struct {
    uint8_t DEV_REV : 3;
    uint8_t PN : 3;
    uint8_t _RSVD : 2;
} Bq25798Reg48PartInformation;

typedef enum {
    Bq25798ChargerStatusVbusStatNoInput = 0,
    Bq25798ChargerStatusVbusStatSdp = 1,
    Bq25798ChargerStatusVbusStatCdp = 2,
    Bq25798ChargerStatusVbusStatDcp = 3,
    Bq25798ChargerStatusVbusStatHVDCP = 4,
    Bq25798ChargerStatusVbusStatUnknown = 5,
    Bq25798ChargerStatusVbusStatNonStandard = 6,
    Bq25798ChargerStatusVbusStatOtg = 7,
    Bq25798ChargerStatusVbusStatNotQualified = 8,
    Bq25798ChargerStatusVbusStatVbus = 11,
    Bq25798ChargerStatusVbusStatBackup = 12,
} Bq25798ChargerStatusVbusStat;

typedef enum {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum {
    Bq25798ChargerStatusIcoDisabled = 0,
    Bq25798ChargerStatusIcoOptimization = 1,
    Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

// Registers 1B..1F, bit n of the record is bit n % 8 of register 1B + n / 8.
typedef struct {
    uint8_t vbus_present : 1;
    uint8_t ac1_present : 1;
    uint8_t ac2_present : 1;
    uint8_t power_good : 1;
    uint8_t _rsvd0 : 1;
    uint8_t wd : 1;
    uint8_t vindpm_votg : 1;
    uint8_t iindpm_iotg : 1;

    uint8_t bc1_2_done_stat : 1;
    uint8_t vbus_stat : 4;  // Bq25798ChargerStatusVbusStat
    uint8_t chg_stat : 3;   // Bq25798ChargerStatusChargeStat

    uint8_t vbat_present_stat : 1;
    uint8_t dpdm_stat : 1;
    uint8_t treg_stat : 1;
    uint8_t _rsvd1 : 3;
    uint8_t ico_stat : 2;  // Bq25798ChargerStatusIco

    uint8_t _rsvd2 : 1;
    uint8_t prechg_timer_stat : 1;
    uint8_t trichg_timer_stat : 1;
    uint8_t chg_timer_stat : 1;
    uint8_t vsys_stat : 1;
    uint8_t adc_done_stat : 1;
    uint8_t acrb1_stat : 1;
    uint8_t acrb2_stat : 1;

    uint8_t ts_hot_stat : 1;
    uint8_t ts_warm_stat : 1;
    uint8_t ts_cool_stat : 1;
    uint8_t ts_cold_stat : 1;
    uint8_t vbat_otg_low_stat : 1;
    uint8_t _rsvd3 : 3;
} Bq25798ChargerStatus;

// Registers 20..21.
typedef struct {
    uint8_t vac1_ovp : 1;
    uint8_t vac2_ovp : 1;
    uint8_t conv_ocp : 1;
    uint8_t ibat_ocp : 1;
    uint8_t ibus_ocp : 1;
    uint8_t vbat_ovp : 1;
    uint8_t vbus_ovp : 1;
    uint8_t ibat_reg : 1;

    uint8_t _rsvd0 : 2;
    uint8_t therm_shut : 1;
    uint8_t _rsvd1 : 1;
    uint8_t otg_uvp : 1;
    uint8_t otg_ovp : 1;
    uint8_t vsys_ovp : 1;
    uint8_t vsys_short : 1;
} Bq25798ChargerFault;

// Bits of the 32-bit flag word (registers 22..25, 22 in the low byte).
typedef enum {
    Bq25798ChargerFlagVbusPresent = 1UL << 0,
    Bq25798ChargerFlagAC1Present = 1UL << 1,
    Bq25798ChargerFlagAC2Present = 1UL << 2,
    Bq25798ChargerFlagPowerGood = 1UL << 3,
    Bq25798ChargerFlagPoorSrc = 1UL << 4,
    Bq25798ChargerFlagWd = 1UL << 5,
    Bq25798ChargerFlagVindpmVotg = 1UL << 6,
    Bq25798ChargerFlagIindpmIotg = 1UL << 7,
    Bq25798ChargerFlagBC12Done = 1UL << 8,
    Bq25798ChargerFlagVbatPresent = 1UL << 9,
    Bq25798ChargerFlagThermReg = 1UL << 10,
    Bq25798ChargerFlagVbusStatus = 1UL << 12,
    Bq25798ChargerFlagICOStatus = 1UL << 14,
    Bq25798ChargerFlagChargeStatus = 1UL << 15,
    Bq25798ChargerFlagTopOffTmr = 1UL << 16,
    Bq25798ChargerFlagPreChgTmr = 1UL << 17,
    Bq25798ChargerFlagTrickleChgTmr = 1UL << 18,
    Bq25798ChargerFlagFastChgTmr = 1UL << 19,
    Bq25798ChargerFlagVsysMinReg = 1UL << 20,
    Bq25798ChargerFlagAdcDone = 1UL << 21,
    Bq25798ChargerFlagDpDmDone = 1UL << 22,
    Bq25798ChargerFlagTsHot = 1UL << 24,
    Bq25798ChargerFlagTsWarm = 1UL << 25,
    Bq25798ChargerFlagTsCool = 1UL << 26,
    Bq25798ChargerFlagTsCold = 1UL << 27,
    Bq25798ChargerFlagVbatOtgLow = 1UL << 28,
} Bq25798ChargerFlag;

// Converted ADC readings. Both currents and the die temperature are the
// chip's two's-complement values: the bus current is negative in OTG mode,
// the die temperature below 0 degC.
typedef struct {
    uint16_t bat_v;  // mV
    int16_t bat_i;   // mA, positive while charging
    uint16_t usb_v;  // mV
    int16_t usb_i;   // mA
    uint16_t sys_v;  // mV
    float temp_bat_pct;   // thermistor, percent of REGN
    float temp_charger;   // die, degC
} Bq25798AdcValues;

typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,
    Bq25798PowerReset = 3,
} Bq25798PowerSwitch;

bool bq25798_read_mem(MivoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, uint8_t len);
bool bq25798_read_reg_8(MivoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data);
bool bq25798_write_reg_8(MivoHalI2cBusHandle* handle, uint8_t reg, uint8_t value);
bool bq25798_write_reg_16(MivoHalI2cBusHandle* handle, uint8_t reg, uint16_t value);

// True when the part information reads back and names a BQ25798 (PN 3).
bool bq25798_init(MivoHalI2cBusHandle* handle);
// REG_RST: every register back to its power-on value.
bool bq25798_reset(MivoHalI2cBusHandle* handle);
// The configuration sequence; true only if every transfer succeeded.
bool bq25798_set_cfg(MivoHalI2cBusHandle* handle);
bool bq25798_adc_enable(MivoHalI2cBusHandle* handle, bool enabled);

bool bq25798_get_charger_status(MivoHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(MivoHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
bool bq25798_get_charger_irq_flags(MivoHalI2cBusHandle* handle, uint32_t* flags);
bool bq25798_get_adc_values(MivoHalI2cBusHandle* handle, Bq25798AdcValues* values);

// Limits: input current up to 3300 mA, charge current up to 5000 mA,
// charge voltage up to 4200 mV; beyond is a failed check.
bool bq25798_set_input_current_limit(MivoHalI2cBusHandle* handle, uint32_t value_ma);
bool bq25798_set_charge_current_limit(MivoHalI2cBusHandle* handle, uint32_t value_ma);
bool bq25798_set_charge_voltage_limit(MivoHalI2cBusHandle* handle, uint32_t value_mv);
bool bq25798_charge_enable(MivoHalI2cBusHandle* handle, bool enabled);
bool bq25798_power_switch(MivoHalI2cBusHandle* handle, Bq25798PowerSwitch mode);

#ifdef __cplusplus
}
#endif
