// The USB Power Delivery sink on UCPD1: watches the CC lines, takes the
// Type-C current, receives the source's capabilities, requests contracts,
// answers what a sink must answer, keeps a PPS contract alive and falls back
// to plain Type-C current after repeated hard resets. Its protocol work runs
// in the thread that serves its event queue (the power service); the
// interrupt handler only turns hardware events into queue messages and
// acknowledges received messages with GoodCRC.
#pragma once

#include <stdint.h>

#include <mivo/core.h>

#include "pd_message.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PowerUsbPd PowerUsbPd;

typedef enum {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

typedef enum {
    PdCClineLevelNC = 0,
    PdCClineLevelUsb500ma = 1,
    PdCClineLevel1500ma = 2,
    PdCClineLevel3000ma = 3,
} PdCClineLevel;

typedef enum {
    PdCClineCurrentUsb500ma = 500,
    PdCClineCurrent1500ma = 1500,
    PdCClineCurrent3000ma = 3000,
} PdCClineCurrent;

typedef struct {
    uint8_t event;  // PdEventId
    union {
        struct {
            uint8_t cc1, cc2;  // Type-C voltage states, 0-3
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t len;  // bytes received (header and objects)
            uint8_t data[32];
        } rx_done;
        struct {
            uint32_t voltage_mv, current_ma;
        } request_power;
    };
} PdMessage;

// Told every contract change: 5 V with the Type-C current on attach and in
// passive mode, then each contract the source grants.
typedef void (*PowerUsbPdReportCallback)(void* context, uint32_t voltage_mv, uint32_t current_ma);

// Creates the sink (queue of 16 PdMessages, timers, semaphore, mutex) and
// hands out its queue for the owner's event loop.
PowerUsbPd* power_usb_pd_alloc(MivoMessageQueue** pd_queue);
void power_usb_pd_set_report_callback(PowerUsbPd* pd, PowerUsbPdReportCallback callback, void* context);
// Queues the start (peripheral set-up, attach detection); once only.
void power_usb_pd_start(PowerUsbPd* pd);
// Queues a request: the last fixed capability of that voltage, else the
// last programmable one covering it; current 0 is the capability's maximum.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps);
// The handler of the sink's queue, run by the owner's event loop.
void power_usb_pd_msg_handler(MivoEventLoopObject* object, void* context);

#ifdef __cplusplus
}
#endif
