// Board support in one include, and the two-step board bring-up.
#pragma once

#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_clock.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_dma.h>
#include <mivo_hal/mivo_hal_flash.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_i2c.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <mivo_hal/mivo_hal_nvm.h>
#include <mivo_hal/mivo_hal_os.h>
#include <mivo_hal/mivo_hal_power.h>
#include <mivo_hal/mivo_hal_resources.h>
#include <mivo_hal/mivo_hal_rtc.h>
#include <mivo_hal/mivo_hal_sai.h>
#include <mivo_hal/mivo_hal_serial.h>
#include <mivo_hal/mivo_hal_serial_control.h>
#include <mivo_hal/mivo_hal_spi.h>
#include <mivo_hal/mivo_hal_usb.h>
#include <mivo_hal/mivo_hal_version.h>

#ifdef __cplusplus
extern "C" {
#endif

// In main, before the kernel starts.
void mivo_hal_init_early(void);
// Before a reboot: gives the early pieces back in reverse order.
void mivo_hal_deinit_early(void);
// In the "Init" thread, with the kernel running.
void mivo_hal_init(void);

#ifdef __cplusplus
}
#endif
