// The power service: the charger and the battery, the USB input, power-off
// and the reboot modes. Clients open the record "power" and call the
// operations below; each one is carried out in the service's thread and the
// caller waits for it (power_on_usb_pd_update does not wait).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <mivo/core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

typedef struct Power Power;

typedef enum {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

typedef struct {
    uint8_t type;  // PowerEventType
} PowerEvent;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;            // percent
    int32_t current_battery;   // mA, positive while charging
    int32_t current_usb;       // mA, the charger's signed bus current
    float voltage_battery;     // mV, filtered
    float voltage_usb;         // mV
    float temperature_charger; // degC
    float temperature_battery; // thermistor, percent of REGN
    uint32_t charge_ilim_usb;      // mA
    uint32_t charge_ilim_battery;  // mA
    struct {
        uint8_t charger_status[5];
        uint8_t charger_fault[2];
    } debug;
} PowerInfo;

typedef struct {
    uint32_t voltage_min;  // mV
    uint32_t voltage_max;  // mV
    uint32_t current_max;  // mA
    uint8_t pdo_id;
    bool is_fixed;
} PowerPdCapability;

#define POWER_PD_CAPS_MAX 7

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;  // 0 none, 1 CC1, 2 CC2
    uint8_t cap_id;   // position of the granted capability, 0 none
    uint32_t voltage_set;           // mV
    uint32_t current_max;           // mA
    uint32_t passive_mode_current;  // mA
    PowerPdCapability cap[POWER_PD_CAPS_MAX];
} PowerPdInfo;

typedef enum {
    PowerRebootHardware = 0,
    PowerRebootNormal = 1,
    PowerRebootNormalU5 = 2,
    PowerRebootNormal917 = 3,
    PowerRebootDfuU5 = 4,
    PowerRebootDfu917 = 5,
} PowerRebootMode;

// Service thread entry ("PowerSrv").
int32_t power_srv_app(void* context);

// Storage is shut down first; then the charger cuts the power. Returns only
// if the power stays on, after the device has been reset.
void power_off(Power* power);
void power_reboot(Power* power, PowerRebootMode mode);
void power_get_info(Power* power, PowerInfo* info);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);
void power_charge_enable(Power* power, bool enable);
void power_set_charge_current(Power* power, int32_t current_ma);
void power_get_pd_info(Power* power, PowerPdInfo* info);
// Asks the USB PD sink for `voltage_mv` at the capability's full current
// (only once the battery is ready and the sink has been started).
void power_set_pd_mode(Power* power, int32_t voltage_mv);
// From the USB PD sink, on every new contract; sets the charger's input
// current limit to `current_ma`. Does not wait.
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);
// The hub of PowerEvent.
MivoPubSub* power_get_pubsub(Power* power);

#ifdef __cplusplus
}
#endif
