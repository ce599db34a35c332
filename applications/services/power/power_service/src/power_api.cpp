// Client side of the power service: each call queues one message with a
// fresh event flag and waits until the service thread has handled it.
#include "power_i.h"

namespace {

// Each request has its own event flag. Fields that point at the caller's locals stay valid because
// the caller blocks until the service sets POWER_REQUEST_DONE. The service thread must not call
// this, since it alone empties the queue and sets the flag.
void power_request(Power* power, PowerMessage* message) {
    mivo_check(power);
    message->lock = mivo_event_flag_alloc();
    mivo_check(mivo_message_queue_put(power->message_queue, message, MivoWaitForever) == MivoStatusOk);
    mivo_event_flag_wait(message->lock, POWER_REQUEST_DONE, MivoFlagWaitAny, MivoWaitForever);
    mivo_event_flag_free(message->lock);
}

}  // namespace

extern "C" {

void power_off(Power* power) {
    PowerMessage message = {};
    message.type = PowerMessageTypeOff;
    power_request(power, &message);
}

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage message = {};
    message.type = PowerMessageTypeReboot;
    message.reboot_mode = mode;
    power_request(power, &message);
}

void power_get_info(Power* power, PowerInfo* info) {
    PowerMessage message = {};
    message.type = PowerMessageTypeGetInfo;
    message.power_info = info;
    power_request(power, &message);
}

bool power_is_usb_connected(Power* power) {
    bool value = false;
    PowerMessage message = {};
    message.type = PowerMessageTypeIsUsbConnected;
    message.param_bool = &value;
    power_request(power, &message);
    return value;
}

bool power_is_battery_ready(Power* power) {
    bool value = false;
    PowerMessage message = {};
    message.type = PowerMessageTypeIsBatteryReady;
    message.param_bool = &value;
    power_request(power, &message);
    return value;
}

void power_charge_enable(Power* power, bool enable) {
    PowerMessage message = {};
    message.type = PowerMessageTypeChargeEnable;
    // The service reads the bool through this pointer while the caller waits.
    message.param_bool = &enable;
    power_request(power, &message);
}

void power_set_charge_current(Power* power, int32_t current_ma) {
    PowerMessage message = {};
    message.type = PowerMessageTypeSetChargeCurrent;
    // The service checks the value through this pointer and rejects negatives.
    message.param_int = &current_ma;
    power_request(power, &message);
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
    PowerMessage message = {};
    message.type = PowerMessageTypePdGetInfo;
    message.pd_info = info;
    power_request(power, &message);
}

void power_set_pd_mode(Power* power, int32_t voltage_mv) {
    PowerMessage message = {};
    message.type = PowerMessageTypePdRequest;
    message.param_int = &voltage_mv;
    power_request(power, &message);
}

// Nobody waits here, so the contract travels by value and lock stays nullptr, which makes reply()
// skip it. The put still blocks while the queue is full.
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    mivo_check(power);
    PowerMessage message = {};
    message.type = PowerMessageTypeUsbPdUpdate;
    message.pd_mode.voltage = voltage_mv;
    message.pd_mode.current = current_ma;
    message.lock = nullptr;
    mivo_check(mivo_message_queue_put(power->message_queue, &message, MivoWaitForever) == MivoStatusOk);
}

}  // extern "C"
