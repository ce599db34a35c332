/*
 * Resets this chip, or pulses the reset line of the 917 part through two GPIOs. In bootloader mode
 * the swo line is held low through the pulse and 150 ms after it. Both lines then go back to
 * analog, releasing them.
 */
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_power.h>

#include <mivo_hal/mivo_hal_cortex.h>

#include "hal_common.h"

extern "C" void mivo_hal_power_reset(void) { mivo_hal_cortex_system_reset(); }

extern "C" void mivo_hal_power_reset_917(bool bootloader) {
    // Levels first, so the lines never glitch low when they become outputs.
    mivo_hal_gpio_write(&gpio_917_swo, true);
    mivo_hal_gpio_write(&gpio_917_rst, true);
    mivo_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    mivo_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    if (bootloader) mivo_hal_gpio_write(&gpio_917_swo, false);

    mivo_hal_gpio_write(&gpio_917_rst, false);
    // The 917 part is held in reset for 20 ms.
    mivo_delay_ms(20);
    mivo_hal_gpio_write(&gpio_917_rst, true);
    if (bootloader) mivo_delay_ms(150);

    mivo_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
    mivo_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
}
