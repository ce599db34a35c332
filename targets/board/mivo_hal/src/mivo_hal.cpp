// Board bring-up in two steps: what must exist before the kernel starts, and
// what needs threads (the serial control) or the final clock.
#include <mivo_hal/mivo_hal.h>
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_dma.h>
#include <mivo_hal/mivo_hal_flash.h>
#include <mivo_hal/mivo_hal_i2c.h>
#include <mivo_hal/mivo_hal_mpu.h>
#include <mivo_hal/mivo_hal_random.h>
#include <mivo_hal/mivo_hal_resources.h>
#include <mivo_hal/mivo_hal_sai.h>
#include <mivo_hal/mivo_hal_usb.h>
#include <mivo_hal/mivo_hal_sdmmc.h>
#include <mivo_hal/mivo_hal_spi.h>

#include "hal_common.h"

extern "C" {

// The DWT cycle counter that the cortex delays rely on starts first, then SysTick at 4 MHz. After
// that, mivo_hal_bus_init_early holds the APB peripherals in reset before any driver below enables
// its own.
void mivo_hal_init_early(void) {
    mivo_hal_cortex_init_early();
    mivo_hal_clock_init_early();
    mivo_hal_bus_init_early();
    mivo_hal_dma_init_early();
    mivo_hal_resources_init_early();
    mivo_hal_os_init();
    mivo_hal_i2c_init_early();
    mivo_hal_spi_config_init_early();
    mivo_hal_rtc_init_early();
    mivo_hal_nvm_init_early();
    mivo_hal_version_init();
}

// Undoes the early steps that have a counterpart, in the reverse of their order in
// mivo_hal_init_early.
void mivo_hal_deinit_early(void) {
    mivo_hal_rtc_deinit_early();
    mivo_hal_i2c_deinit_early();
    mivo_hal_resources_deinit_early();
    mivo_hal_dma_deinit_early();
    mivo_hal_bus_deinit_early();
    mivo_hal_clock_deinit_early();
}

void mivo_hal_init(void) {
    mivo_hal_mpu_init();
    // Runs before the drivers below: it brings up HSE, PLL1 and the 160 MHz system clock, and the
    // USB PHY takes its 16 MHz reference from HSE.
    mivo_hal_clock_init();
    mivo_hal_serial_control_init();
    mivo_hal_nvm_init();
    mivo_hal_sdmmc_init(false);
    mivo_hal_random_init();
    mivo_hal_rtc_init();
    mivo_hal_interrupt_init();
    mivo_hal_flash_init();
    mivo_hal_i2c_init();
    mivo_hal_spi_config_init();
    mivo_hal_usb_init();
    mivo_hal_sai_init();
}

}  // extern "C"
