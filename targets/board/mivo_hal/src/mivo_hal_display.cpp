// The front panel's power line.
#include <mivo_hal/mivo_hal_display.h>

#include "hal_common.h"

extern "C" {

// Interrupt mode routes the pin's EXTI line and arms both edge triggers without unmasking it. The
// open-drain call that follows keeps that routing and those triggers while the line's mask is
// still clear, so edges on the driven line can later reach an attached callback.
void mivo_hal_display_power_pin_init(void) {
    mivo_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    mivo_hal_gpio_init(&gpio_front_display_power_en, GpioModeOutputOpenDrain, GpioPullUp, GpioSpeedLow);
}

void mivo_hal_display_power_enable(void) { mivo_hal_gpio_write(&gpio_front_display_power_en, true); }

void mivo_hal_display_power_disable(void) { mivo_hal_gpio_write(&gpio_front_display_power_en, false); }

// Reads the level at the pin, also while the pin is driving the line.
bool mivo_hal_display_power_pin_read(void) { return mivo_hal_gpio_read(&gpio_front_display_power_en); }

void mivo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context) {
    mivo_hal_gpio_add_int_callback(&gpio_front_display_power_en, callback, context);
}

void mivo_hal_display_power_pin_interrupt_enable(void) {
    mivo_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void mivo_hal_display_power_pin_interrupt_disable(void) {
    mivo_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}

}  // extern "C"
