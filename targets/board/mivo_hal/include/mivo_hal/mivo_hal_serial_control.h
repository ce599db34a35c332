// Serial control: one thread ("SerialControlDriver") that hands out the
// serial ports one owner at a time and keeps the system log on its port
// (USART6 at 230400 baud) whenever nobody else holds that port.
#pragma once

#include <mivo_hal/mivo_hal_serial.h>

#ifdef __cplusplus
extern "C" {
#endif

void mivo_hal_serial_control_init(void);
// Null when the port is already in use.
MivoHalSerialHandle* mivo_hal_serial_control_acquire(MivoHalSerialId id);
// Deinitialises the port; the log returns to it if it is the log port.
void mivo_hal_serial_control_release(MivoHalSerialHandle* handle);
// MivoHalSerialIdMax turns serial logging off. Rates 9600 .. 4000000.
void mivo_hal_serial_control_set_logging_config(MivoHalSerialId id, uint32_t baud_rate);

// Attaches the log to `handle` (or detaches it for null); used by the
// control thread.
void mivo_hal_serial_control_log_set_handle(MivoHalSerialHandle* handle);

#ifdef __cplusplus
}
#endif
