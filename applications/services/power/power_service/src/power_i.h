// The power service's instance, its messages and its internal steps.
#pragma once

#include <bq25798/bq25798.h>
#include <mivo/core.h>
#include <power/power.h>
#include <usb_pd/power_usb_pd.h>

#define POWER_TAG "Power"

// Consecutive failed refreshes after which the charger counts as gone.
#define POWER_REFRESH_FAILURES_FATAL 5
// How long power-off waits for the charger to cut the power before it
// resets the device instead.
#define POWER_OFF_TIMEOUT_MS 2000
// How long a hardware reboot waits for the charger's power cycle.
#define POWER_HARDWARE_RESET_WAIT_MS 100
// The bit a client waits for on its reply flag.
#define POWER_REQUEST_DONE (1U << 1)

typedef enum {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeUsbPdUpdate = 9,
} PowerMessageType;

typedef struct {
    PowerMessageType type;
    MivoEventFlag* lock;  // null: nobody waits
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage;  // mV
            uint32_t current;  // mA
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        int32_t* param_int;
    };
} PowerMessage;

struct Power {
    MivoEventLoop* event_loop;
    MivoMessageQueue* message_queue;
    MivoSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    MivoPubSub* event_pubsub;
    struct {
        bool charger_alive;
        bool battery_ready;
        bool usb_connected;
        bool pd_initialized;
    } state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    bool charger_enabled;
    PowerBatteryState battery_state;
    uint32_t refresh_failures;  // consecutive
};

#ifdef __cplusplus
extern "C" {
#endif

Power* power_alloc(void);
void power_run(Power* power);
void power_update_info(void* context);

// Battery model (power_battery.cpp).
float get_percent(const uint16_t table[21], uint32_t value);
uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging);
bool power_charger_is_charging(Bq25798ChargerStatusChargeStat stat);
bool power_charger_is_charged(Bq25798ChargerStatusChargeStat stat);
const char* power_battery_state_name(PowerBatteryState state);
PowerBatteryState power_battery_next_state(PowerBatteryState state, uint32_t voltage_mv, bool charging);
// Moves the state, logs the transition and publishes Stop/Start events.
void power_process_battery_state(Power* power, uint32_t voltage_mv, bool charging);
// The battery voltage filter: the first reading (stored value below 2500 mV)
// is taken as it is, later ones move the value by a tenth.
float power_filter_battery_voltage(float stored_mv, float reading_mv);

#ifdef __cplusplus
}
#endif
