// The power service thread: the charger over I2C bus 1, the battery picture
// refreshed once a second, the charger's interrupt line, client requests,
// power-off and the reboot modes.
#include <mivo_hal/mivo_hal.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_i2c.h>
#include <mivo_hal/mivo_hal_power.h>
#include <storage/storage.h>
#include <stdlib.h>
#include <string.h>

#include "power_i.h"

// TAG is the log tag for every message from this file.
#define TAG POWER_TAG

namespace {

// This is the period of the power_update_info tick set in power_alloc.
constexpr uint32_t kRefreshIntervalMs = 1000;
// The input current limit starts at this value until a PD contract replaces it.
// power_interrupt_callback writes it again whenever VBUS appears.
constexpr uint32_t kDefaultInputCurrentMa = 500;
// This value and kChargeVoltageMv are written to the charger once in power_run.
// power_set_charge_current changes the current later.
constexpr uint32_t kDefaultChargeCurrentMa = 1500;
constexpr uint32_t kChargeVoltageMv = 4200;
// power_handle_pd_update asks for kPdRaisedVoltageMv only when a contract lands at exactly
// kPdDefaultVoltageMv.
constexpr uint32_t kPdRaisedVoltageMv = 9000;
constexpr uint32_t kPdDefaultVoltageMv = 5000;

// All charger traffic uses I2C bus 1. Every access is wrapped in acquire/release, because other
// code may share the bus.
MivoHalI2cBusHandle* const kBus = &mivo_hal_i2c_handle_1;

// The index is the bit position in the 32-bit word from bq25798_get_charger_irq_flags. Bits with
// nullptr are not logged.
const char* const kFlagTexts[32] = {
    "\tVbus present", "\tAC1 present",       "\tAC2 present",       "\tPower good",
    "\tPoor source",  "\tWatchdog",          "\tVindpm Votg",       "\tIindpm Iotg",
    "\tBC1.2 done",   "\tVbat present",      "\tThermal regulation", nullptr,
    "\tVbus status",  nullptr,               "\tICO status",        "\tCharge status",
    "\tTop off timer", "\tPre charge timer", "\tTrickle charge timer", "\tFast charge timer",
    "\tVsys min regulation", "\tADC done",   "\tDP DM done",        nullptr,
    "\tThermal shutdown", "\tThermal warm",  "\tThermal cool",      "\tThermal cold",
    "\tVbat OTG low", nullptr,               nullptr,               nullptr,
};

// A PowerEvent is a single byte holding a PowerEventType.
void publish(Power* power, PowerEventType type) {
    PowerEvent event = {static_cast<uint8_t>(type)};
    mivo_pubsub_publish(power->event_pubsub, &event);
}

void gpio_isr(void* context) {
    // Only hands the work over; a second pulse before the thread ran is the
    // same news.
    mivo_semaphore_release(static_cast<Power*>(context)->gpio_semaphore);
}

// The Storage record is opened only for the shutdown call and then released.
void shutdown_storage() {
    Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    storage_common_shutdown(storage);
    mivo_record_close(RECORD_STORAGE);
}

bool set_power_switch(Bq25798PowerSwitch mode) {
    mivo_hal_i2c_acquire(kBus);
    const bool ok = bq25798_power_switch(kBus, mode);
    mivo_hal_i2c_release(kBus);
    return ok;
}

// Storage is shut down before the charger is asked to cut power. If the switch write fails, the
// error is logged and the same timeout-then-reset path follows.
void power_do_off() {
    shutdown_storage();
    if (!set_power_switch(Bq25798PowerOff)) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Charger refused the power switch");
    }
    // Storage takes no more requests: if the power stays on, every client of
    // it would wait for ever. A reset brings the device back instead.
    mivo_delay_ms(POWER_OFF_TIMEOUT_MS);
    mivo_log_print_format(MivoLogLevelError, TAG, "Power is still on after %u ms, resetting",
                          static_cast<unsigned>(POWER_OFF_TIMEOUT_MS));
    mivo_delay_ms(10);  // the line leaves the log port before the reset
    mivo_hal_power_reset();
}

// Each mode does its own order of steps. Normal resets the other chip before shutting storage and
// resetting this one. Normal917 and Dfu917 touch only the other chip and return, so the request is
// answered. An unknown mode does nothing and is still answered.
void power_do_reboot(PowerRebootMode mode) {
    switch (mode) {
    case PowerRebootHardware:
        shutdown_storage();
        set_power_switch(Bq25798PowerReset);
        mivo_delay_ms(POWER_HARDWARE_RESET_WAIT_MS);
        // Reaching this line means the charger did not reset the board within the wait, and the
        // check halts the device.
        mivo_check(false, "Should never happen");
        break;
    case PowerRebootNormal:
        mivo_hal_power_reset_917(false);
        shutdown_storage();
        mivo_hal_power_reset();
        break;
    case PowerRebootNormalU5:
        shutdown_storage();
        mivo_hal_power_reset();
        break;
    case PowerRebootNormal917: mivo_hal_power_reset_917(false); break;
    case PowerRebootDfuU5:
        shutdown_storage();
        mivo_hal_deinit_early();
        mivo_hal_cortex_jump(MivoHalCortexJumpDFU);
        break;
    case PowerRebootDfu917: mivo_hal_power_reset_917(true); break;
    default: break;
    }
}

// Values arrive in mV and mA and are logged in V and A, for example 9000 mV prints as 9.000V. The
// loop stops at the smaller of cap_number and POWER_PD_CAPS_MAX, so a larger count cannot read
// past cap.
void log_pd_capabilities(const PowerPdInfo* info) {
    mivo_log_print_format(MivoLogLevelInfo, TAG, "PD Capabilities: %u (default %.3fA)",
                          static_cast<unsigned>(info->cap_number),
                          static_cast<double>(info->passive_mode_current) / 1000.0);
    for (uint32_t i = 0; i < info->cap_number && i < POWER_PD_CAPS_MAX; i++) {
        const PowerPdCapability* cap = &info->cap[i];
        if (cap->is_fixed) {
            mivo_log_print_format(MivoLogLevelInfo, TAG, "[%u] fixed %.3fV %.3fA", static_cast<unsigned>(cap->pdo_id),
                                  static_cast<double>(cap->voltage_max) / 1000.0,
                                  static_cast<double>(cap->current_max) / 1000.0);
        } else {
            mivo_log_print_format(MivoLogLevelInfo, TAG, "[%u] PPS %.3f-%.3fV %.3fA",
                                  static_cast<unsigned>(cap->pdo_id), static_cast<double>(cap->voltage_min) / 1000.0,
                                  static_cast<double>(cap->voltage_max) / 1000.0,
                                  static_cast<double>(cap->current_max) / 1000.0);
        }
    }
}

// The sink's capability list as the service keeps it.
PowerPdInfo pd_info_from_sink(PowerUsbPd* usb_pd) {
    // caps starts zeroed, and every slot up to the smaller array size is copied, whether or not it
    // is below cap_number.
    PowerUsbPdCapability caps = {};
    power_usb_pd_get_capabilities(usb_pd, &caps);
    PowerPdInfo info = {};
    info.cap_number = caps.cap_number;
    info.cc_line = caps.cc_line;
    info.cap_id = caps.cap_id_current;
    info.passive_mode_current = caps.passive_mode_current;
    for (uint32_t i = 0; i < POWER_PD_CAPS_MAX && i < POWER_USB_PD_CAP_MAX; i++) {
        info.cap[i].voltage_min = caps.cap[i].voltage_min;
        info.cap[i].voltage_max = caps.cap[i].voltage_max;
        info.cap[i].current_max = caps.cap[i].current_max;
        info.cap[i].pdo_id = caps.cap[i].pdo_id;
        info.cap[i].is_fixed = caps.cap[i].is_fixed;
    }
    return info;
}

// This runs in the service thread for each new contract. It stores a fresh PowerPdInfo, may ask
// for more voltage, and then applies the contract current as the charger's input limit.
void power_handle_pd_update(Power* power, uint32_t voltage, uint32_t current) {
    mivo_log_print_format(MivoLogLevelInfo, TAG, "USB PD Mode: %.3fV %.3fA", static_cast<double>(voltage) / 1000.0,
                          static_cast<double>(current) / 1000.0);
    PowerPdInfo info = pd_info_from_sink(power->usb_pd);
    log_pd_capabilities(&info);
    info.voltage_set = voltage;
    info.current_max = current;
    power->pd_info = info;
    // 9 V charges faster; a source that offers only 5 V stays there.
    if (voltage == kPdDefaultVoltageMv && info.cap_number > 1 && power->state.pd_initialized) {
        power_usb_pd_request_power(power->usb_pd, kPdRaisedVoltageMv, 0);
    }
    mivo_hal_i2c_acquire(kBus);
    // The limit is stored even if the write fails. Clients then see it as charge_ilim_usb, and it
    // is written again when VBUS next appears.
    power->input_current_limit = current;
    if (!bq25798_set_input_current_limit(kBus, current)) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Input current limit not set");
    }
    mivo_hal_i2c_release(kBus);
}

// The sink reports from its queue's handler, which runs in this thread:
// the contract is taken on the spot. Putting it on the service's own queue
// from here would wait for ever once clients have filled that queue, since
// only this thread empties it.
void on_usb_pd_report(void* context, uint32_t voltage_mv, uint32_t current_ma) {
    power_handle_pd_update(static_cast<Power*>(context), voltage_mv, current_ma);
}

// The sink is started at most once per run; pd_initialized also gates later PD requests.
void power_start_pd(Power* power) {
    if (power->state.pd_initialized) return;
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Initializing USB PD");
    power->state.pd_initialized = true;
    power_usb_pd_start(power->usb_pd);
}

// lock is nullptr only for messages from power_on_usb_pd_update, which nobody waits on.
void reply(const PowerMessage* message) {
    if (message->lock != nullptr) mivo_event_flag_set(message->lock, POWER_REQUEST_DONE);
}

// This handles one client message in the service thread. Pointer fields point into the waiting
// caller's stack and stay valid until reply() sets the flag. Off and reboot modes that reset the
// device never reach reply().
void power_message_callback(MivoEventLoopObject* object, void* context) {
    Power* power = static_cast<Power*>(context);
    PowerMessage message;
    // A zero timeout is enough because the loop calls this only when the queue holds a message.
    mivo_check(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &message, 0) == MivoStatusOk);
    switch (message.type) {
    case PowerMessageTypeOff: power_do_off(); break;
    case PowerMessageTypeReboot: power_do_reboot(message.reboot_mode); break;
    case PowerMessageTypeGetInfo:
        mivo_check(message.power_info);
        *message.power_info = power->info;
        break;
    case PowerMessageTypeIsUsbConnected: *message.param_bool = power->state.usb_connected; break;
    case PowerMessageTypeIsBatteryReady: *message.param_bool = power->state.battery_ready; break;
    case PowerMessageTypeChargeEnable:
        power->charger_enabled = *message.param_bool;
        mivo_hal_i2c_acquire(kBus);
        if (!bq25798_charge_enable(kBus, power->charger_enabled)) {
            mivo_log_print_format(MivoLogLevelError, TAG, "Charge enable not set");
        }
        mivo_hal_i2c_release(kBus);
        break;
    case PowerMessageTypeSetChargeCurrent:
        // A negative value would wrap when cast to uint32_t, so it halts here instead.
        mivo_check(*message.param_int >= 0);
        power->charger_current_limit = static_cast<uint32_t>(*message.param_int);
        mivo_hal_i2c_acquire(kBus);
        if (!bq25798_set_charge_current_limit(kBus, power->charger_current_limit)) {
            mivo_log_print_format(MivoLogLevelError, TAG, "Charge current not set");
        }
        mivo_hal_i2c_release(kBus);
        break;
    case PowerMessageTypePdGetInfo:
        mivo_check(message.pd_info);
        *message.pd_info = power->pd_info;
        break;
    case PowerMessageTypePdRequest:
        // The request is dropped without an error unless the battery is ready, the sink has been
        // started and the voltage is positive. The caller is still answered.
        if (power->state.battery_ready && power->state.pd_initialized && *message.param_int > 0) {
            power_usb_pd_request_power(power->usb_pd, static_cast<uint32_t>(*message.param_int), 0);
        }
        break;
    case PowerMessageTypeUsbPdUpdate:
        power_handle_pd_update(power, message.pd_mode.voltage, message.pd_mode.current);
        break;
    default: mivo_crash("Unknown power message"); break;
    }
    reply(&message);
}

// This runs in the service thread after gpio_isr releases the semaphore. It reads the interrupt
// flags and status together under one bus lock, logs the flags, and handles VBUS changes.
void power_interrupt_callback(MivoEventLoopObject* object, void* context) {
    Power* power = static_cast<Power*>(context);
    mivo_check(mivo_semaphore_acquire(static_cast<MivoSemaphore*>(object), 0) == MivoStatusOk);
    mivo_hal_i2c_acquire(kBus);
    uint32_t flags = 0;
    Bq25798ChargerStatus status = {};
    if (!bq25798_get_charger_irq_flags(kBus, &flags) || !bq25798_get_charger_status(kBus, &status)) {
        // The flags are cleared by the read that failed or not at all; the
        // next refresh still sees the status.
        mivo_log_print_format(MivoLogLevelWarn, TAG, "Charger interrupt: read failed");
        mivo_hal_i2c_release(kBus);
        return;
    }
    mivo_log_print_format(MivoLogLevelDebug, TAG, "Charger Interrupt flags: %08lX", static_cast<unsigned long>(flags));
    for (uint32_t bit = 0; bit < 32; bit++) {
        if ((flags & (1UL << bit)) && kFlagTexts[bit] != nullptr) {
            mivo_log_print_format(MivoLogLevelDebug, TAG, "%s", kFlagTexts[bit]);
        }
    }
    // Each refresh also writes state.usb_connected, without an event. So the event fires here only
    // when this handler sees the change first.
    if (flags & Bq25798ChargerFlagVbusPresent) {
        const bool vbus = status.vbus_present != 0;
        if (vbus && !bq25798_set_input_current_limit(kBus, power->input_current_limit)) {
            mivo_log_print_format(MivoLogLevelError, TAG, "Input current limit not set");
        }
        if (vbus != power->state.usb_connected) publish(power, PowerEventUsbConnectionStateUpdate);
        power->state.usb_connected = vbus;
    }
    // The ADC is switched on after every handled interrupt, so the next refresh has readings.
    bq25798_adc_enable(kBus, true);
    mivo_hal_i2c_release(kBus);
}

// Reads what the refresh needs; false if any transfer failed.
bool read_charger(Power* power, Bq25798ChargerStatus* status, Bq25798AdcValues* adc) {
    // The fault registers are read only to fill info.debug.
    Bq25798ChargerFault fault = {};
    mivo_hal_i2c_acquire(kBus);
    const bool ok = bq25798_get_charger_status(kBus, status) && bq25798_get_charger_fault(kBus, &fault) &&
                    bq25798_get_adc_values(kBus, adc);
    mivo_hal_i2c_release(kBus);
    if (ok) {
        // The first 5 and 2 bytes of the status and fault structs are copied raw into the debug
        // arrays.
        memcpy(power->info.debug.charger_status, status, sizeof power->info.debug.charger_status);
        memcpy(power->info.debug.charger_fault, &fault, sizeof power->info.debug.charger_fault);
    }
    return ok;
}

}  // namespace

extern "C" {

// This tick runs every kRefreshIntervalMs in the service thread. It rebuilds info from one charger
// read, publishes events on changes, starts PD when charging begins and feeds the battery state
// logic.
void power_update_info(void* context) {
    Power* power = static_cast<Power*>(context);
    Bq25798ChargerStatus status = {};
    Bq25798AdcValues adc = {};
    if (!read_charger(power, &status, &adc)) {
        // One bus glitch must not halt the device (it may be writing flash):
        // skip this refresh; only a charger that stays silent is fatal.
        power->refresh_failures++;
        mivo_log_print_format(MivoLogLevelWarn, TAG, "Charger read failed (%u in a row)",
                              static_cast<unsigned>(power->refresh_failures));
        // The device halts once consecutive failures reach POWER_REFRESH_FAILURES_FATAL. Any
        // successful read resets the count to zero.
        mivo_check(power->refresh_failures < POWER_REFRESH_FAILURES_FATAL, "Charger does not answer");
        return;
    }
    power->refresh_failures = 0;

    const bool battery_present = status.vbat_present_stat != 0;
    // Battery events fire only on transitions. power_run has already set the starting state and
    // sent the first event.
    if (!power->state.battery_ready && battery_present) {
        power->state.battery_ready = true;
        publish(power, PowerEventBatteryPresent);
        mivo_log_print_format(MivoLogLevelInfo, TAG, "Battery is ready");
    } else if (power->state.battery_ready && !battery_present) {
        power->state.battery_ready = false;
        publish(power, PowerEventBatteryNotPresent);
        mivo_log_print_format(MivoLogLevelInfo, TAG, "Battery is not present");
    }
    power->state.usb_connected = status.vbus_present != 0;

    PowerInfo* info = &power->info;
    // power_run starts voltage_battery at 0, so the first tick filters from 0.
    info->voltage_battery = power_filter_battery_voltage(info->voltage_battery, static_cast<float>(adc.bat_v));

    const Bq25798ChargerStatusChargeStat stat = static_cast<Bq25798ChargerStatusChargeStat>(status.chg_stat);
    const bool charging = power_charger_is_charging(stat);
    if (charging != info->is_charging) {
        info->is_charging = charging;
        publish(power, PowerEventChargingStateUpdate);
    }

    // The change event compares a charge taken from the raw ADC voltage.
    const uint8_t charge = power_get_battery_charge(adc.bat_v, adc.bat_i, charging);
    if (charge != info->charge) {
        info->charge = charge;
        publish(power, PowerEventChargeAmountUpdate);
    }

    info->is_full_charged = power_charger_is_charged(stat);
    info->current_battery = adc.bat_i;
    info->current_usb = adc.usb_i;
    info->voltage_usb = static_cast<float>(adc.usb_v);
    info->temperature_charger = adc.temp_charger;
    info->temperature_battery = adc.temp_bat_pct;
    // info->charge is then replaced by the value from the filtered voltage. Clients read this
    // value, and the next tick compares against it.
    info->charge = power_get_battery_charge(static_cast<uint32_t>(info->voltage_battery), adc.bat_i, charging);
    info->charge_ilim_usb = power->input_current_limit;
    info->charge_ilim_battery = power->charger_current_limit;
    info->charge_enabled = power->charger_enabled;

    // PD is started the first time the charger reports fast, taper, top-off or termination.
    // power_start_pd also guards against a second start.
    if ((stat == Bq25798ChargerStatusChargeStatFast || stat == Bq25798ChargerStatusChargeStatTaper ||
         stat == Bq25798ChargerStatusChargeStatTopOff || stat == Bq25798ChargerStatusChargeStatTermination) &&
        !power->state.pd_initialized) {
        power_start_pd(power);
    }

    power_process_battery_state(power, static_cast<uint32_t>(info->voltage_battery), charging);
}

// Allocation order matters. The client queue holds 4 messages, so a fifth caller blocks in put.
// The sink's queue joins the same loop, so its handler and report callback run in this thread. The
// semaphore counts to 1, so repeated interrupts collapse.
Power* power_alloc(void) {
    Power* power = static_cast<Power*>(malloc(sizeof(Power)));
    power->event_loop = mivo_event_loop_alloc();
    power->gpio_semaphore = mivo_semaphore_alloc(1, 0);
    power->message_queue = mivo_message_queue_alloc(4, sizeof(PowerMessage));
    mivo_event_loop_subscribe_message_queue(power->event_loop, power->message_queue, MivoEventLoopEventIn,
                                            power_message_callback, power);
    MivoMessageQueue* pd_queue = nullptr;
    power->usb_pd = power_usb_pd_alloc(&pd_queue);
    mivo_event_loop_subscribe_message_queue(power->event_loop, pd_queue, MivoEventLoopEventIn,
                                            power_usb_pd_msg_handler, power->usb_pd);
    power_usb_pd_set_report_callback(power->usb_pd, on_usb_pd_report, power);
    mivo_event_loop_tick_set(power->event_loop, kRefreshIntervalMs, power_update_info, power);
    power->event_pubsub = mivo_pubsub_alloc();
    power->input_current_limit = kDefaultInputCurrentMa;
    power->charger_current_limit = kDefaultChargeCurrentMa;
    power->charger_enabled = true;
    power->battery_state = PowerBatteryStateNormal;
    power->state.battery_ready = false;
    power->info.is_charging = false;
    power->info.charge = 0;
    return power;
}

void power_run(Power* power) {
    mivo_check(power);
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Configuring interrupt source");
    // The semaphore is subscribed before the GPIO interrupt is enabled, so an early falling edge
    // is handled once the loop runs.
    mivo_event_loop_subscribe_semaphore(power->event_loop, power->gpio_semaphore, MivoEventLoopEventIn,
                                        power_interrupt_callback, power);
    mivo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_add_int_callback(&gpio_bq25798_irq, gpio_isr, power);

    mivo_log_print_format(MivoLogLevelInfo, TAG, "Initializing charger");
    // The bus stays held through the whole startup sequence.
    mivo_hal_i2c_acquire(kBus);
    power->state.charger_alive = bq25798_init(kBus);
    if (power->state.charger_alive) {
        mivo_log_print_format(MivoLogLevelInfo, TAG, "Charger is ready");
        if (!bq25798_reset(kBus) || !bq25798_set_cfg(kBus)) {
            mivo_log_print_format(MivoLogLevelError, TAG, "Charger configuration failed");
        }
    } else {
        mivo_log_print_format(MivoLogLevelError, TAG, "Charger is absent");
    }

    Bq25798ChargerStatus status = {};
    // If the read fails, the zeroed status means no VBUS and no battery.
    if (!bq25798_get_charger_status(kBus, &status)) memset(&status, 0, sizeof status);
    power->state.usb_connected = status.vbus_present != 0;
    if (status.vbat_present_stat) {
        power->state.battery_ready = true;
        publish(power, PowerEventBatteryPresent);
        mivo_log_print_format(MivoLogLevelInfo, TAG, "Battery is present");
    } else {
        power->state.battery_ready = false;
        publish(power, PowerEventBatteryNotPresent);
        mivo_log_print_format(MivoLogLevelInfo, TAG, "Battery is not present");
    }

    power->state.pd_initialized = false;
    power->info.voltage_battery = 0;
    // The charge limits are written only if the charger answered init.
    if (power->state.charger_alive && (!bq25798_set_charge_current_limit(kBus, power->charger_current_limit) ||
                                       !bq25798_set_charge_voltage_limit(kBus, kChargeVoltageMv))) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Charge limits not set");
    }
    mivo_hal_i2c_release(kBus);

    // The record appears only after the charger is set up. Clients that open "power" before this
    // wait for it.
    mivo_record_create(RECORD_POWER, power);
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Running event loop");
    mivo_event_loop_run(power->event_loop);
}

// context is unused. The service thread stays inside the event loop.
int32_t power_srv_app(void* context) {
    (void)context;
    power_run(power_alloc());
    return 0;
}

MivoPubSub* power_get_pubsub(Power* power) {
    mivo_check(power);
    return power->event_pubsub;
}

}  // extern "C"
