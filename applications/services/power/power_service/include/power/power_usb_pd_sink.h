// What the power service needs from a USB Power Delivery sink. The sink is
// attached while the service is being allocated (its event queue joins the
// service's event loop, so all protocol work runs in the power thread); the
// service starts it once the charger first reaches fast charge, asks it for
// voltages, and receives each new contract through power_on_usb_pd_update.
#pragma once

#include <stdint.h>

#include <mivo/core/event_loop.h>
#include <power/power.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    // Starts negotiation on the USB-C port.
    void (*start)(void* sink);
    // Requests `voltage_mv`; a current of 0 asks for the capability's maximum.
    void (*request)(void* sink, uint32_t voltage_mv, uint32_t current_ma);
    // The source's capabilities, the CC line, the granted position and the
    // Type-C current (passive_mode_current), written into `info`.
    void (*get_info)(void* sink, PowerPdInfo* info);
} PowerUsbPdSinkApi;

// The service's event loop, for the sink's own queue.
MivoEventLoop* power_get_event_loop(Power* power);
// Called from power_alloc by the sink's allocation; one sink per service.
void power_usb_pd_attach(Power* power, const PowerUsbPdSinkApi* api, void* sink);

#ifdef __cplusplus
}
#endif
