// Serial ports: the six U(S)ARTs driven with polled transmit, interrupt
// receive and the hardware automatic baud-rate detection. A port is used by
// whoever holds its handle from the serial control (mivo_hal_serial_control.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalSerialIdUsart1 = 0,
    MivoHalSerialIdUsart2 = 1,
    MivoHalSerialIdUsart3 = 2,
    MivoHalSerialIdUart4 = 3,
    MivoHalSerialIdUart5 = 4,
    MivoHalSerialIdUsart6 = 5,
    MivoHalSerialIdMax = 6,  // also "no port"
} MivoHalSerialId;

typedef struct {
    MivoHalSerialId id;
    bool in_use;
} MivoHalSerialHandle;

typedef enum {
    MivoHalSerialDirectionNone = 0,
    MivoHalSerialDirectionTx = 1,
    MivoHalSerialDirectionRx = 2,
    MivoHalSerialDirectionTxRx = 3,
} MivoHalSerialDirection;

typedef enum {
    MivoHalSerialConfigDataBits7 = 0,
    MivoHalSerialConfigDataBits8 = 1,
    MivoHalSerialConfigDataBits9 = 2,
} MivoHalSerialConfigDataBits;

typedef enum {
    MivoHalSerialConfigParityNone = 0,
    MivoHalSerialConfigParityEven = 1,
    MivoHalSerialConfigParityOdd = 2,
} MivoHalSerialConfigParity;

typedef enum {
    MivoHalSerialConfigStopBits_0_5 = 0,
    MivoHalSerialConfigStopBits_1 = 1,
    MivoHalSerialConfigStopBits_1_5 = 2,
    MivoHalSerialConfigStopBits_2 = 3,
} MivoHalSerialConfigStopBits;

typedef enum {
    MivoHalSerialHwFlowControlNone = 0,
    MivoHalSerialHwFlowControlRts = 1,
    MivoHalSerialHwFlowControlCts = 2,
    MivoHalSerialHwFlowControlRtsCts = 3,
} MivoHalSerialHwFlowControl;

typedef enum {
    MivoHalSerialAutoBaudRateModeStartBit = 0,
    MivoHalSerialAutoBaudRateModeFallingEdge = 1,
    MivoHalSerialAutoBaudRateMode0x7FFrame = 2,
    MivoHalSerialAutoBaudRateMode0x55Frame = 3,
} MivoHalSerialAutoBaudRateMode;

// Value of the auto-baud mode field for each mode.
extern const uint32_t mivo_hal_serial_auto_baundrate_mode[4];

typedef enum {
    MivoHalSerialRxEventData = 1,
    MivoHalSerialRxEventIdle = 2,
    MivoHalSerialRxEventFrameError = 4,
    MivoHalSerialRxEventNoiseError = 8,
    MivoHalSerialRxEventParityError = 16,
    MivoHalSerialRxEventOverrunError = 32,
} MivoHalSerialRxEvent;

typedef enum {
    MivoHalSerialTxEventComplete = 1,
} MivoHalSerialTxEvent;

// Called in interrupt context; must drain the port with mivo_hal_serial_rx.
typedef void (*MivoHalSerialRxCallback)(MivoHalSerialHandle* handle, MivoHalSerialRxEvent events,
                                        void* context);
typedef void (*MivoHalSerialTxCallback)(MivoHalSerialHandle* handle, MivoHalSerialTxEvent events,
                                        void* context);

void mivo_hal_serial_init(MivoHalSerialHandle* handle, uint32_t baud_rate);
void mivo_hal_serial_deinit(MivoHalSerialHandle* handle);
void mivo_hal_serial_suspend(MivoHalSerialHandle* handle);
void mivo_hal_serial_resume(MivoHalSerialHandle* handle);
bool mivo_hal_serial_is_enabled(MivoHalSerialHandle* handle);

void mivo_hal_serial_set_config(MivoHalSerialHandle* handle, MivoHalSerialConfigDataBits data_bits,
                                MivoHalSerialConfigParity parity, MivoHalSerialConfigStopBits stop_bits);

bool mivo_hal_serial_is_baud_rate_supported(MivoHalSerialHandle* handle, uint32_t baud_rate);
void mivo_hal_serial_set_baud_rate(MivoHalSerialHandle* handle, uint32_t baud_rate);
uint32_t mivo_hal_serial_get_baud_rate(MivoHalSerialHandle* handle);
// Returns false only when the peripheral flags a detection error; a time-out
// without any detection returns true and leaves the rate as it was.
bool mivo_hal_serial_set_auto_baud_rate(MivoHalSerialHandle* handle, MivoHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout_ms);

void mivo_hal_serial_set_hw_flow_control(MivoHalSerialHandle* handle, MivoHalSerialHwFlowControl mode);
void mivo_hal_serial_set_transfer_direction(MivoHalSerialHandle* handle, MivoHalSerialDirection direction);

void mivo_hal_serial_set_rx_callback(MivoHalSerialHandle* handle, MivoHalSerialRxCallback callback,
                                     void* context);
void mivo_hal_serial_async_rx_start(MivoHalSerialHandle* handle, bool report_errors);
void mivo_hal_serial_async_rx_stop(MivoHalSerialHandle* handle);
bool mivo_hal_serial_rx_available(MivoHalSerialHandle* handle);
uint8_t mivo_hal_serial_rx(MivoHalSerialHandle* handle);

// Returns the number of bytes put into the transmit FIFO before the deadline
// (timeout_ms, or without limit for MivoWaitForever).
size_t mivo_hal_serial_tx(MivoHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms);
void mivo_hal_serial_clear(MivoHalSerialHandle* handle, MivoHalSerialDirection direction);

#ifdef __cplusplus
}
#endif
