// The front panel's power line (PB12): an open-drain output with pull-up that
// the panel's supply also pulls low when it fails; both edges interrupt.
#pragma once

#include <stdbool.h>

#include <mivo_hal/mivo_hal_gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Both edges as interrupt triggers (line still masked), pull-up, then the
// pin becomes an open-drain output.
void mivo_hal_display_power_pin_init(void);
// Release the line (it rises unless the supply holds it low) / pull it low.
void mivo_hal_display_power_enable(void);
void mivo_hal_display_power_disable(void);
// The line's level as the pin reads it.
bool mivo_hal_display_power_pin_read(void);
// Registers the edge callback (interrupt context) and unmasks the line.
void mivo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context);
void mivo_hal_display_power_pin_interrupt_enable(void);
void mivo_hal_display_power_pin_interrupt_disable(void);

#ifdef __cplusplus
}
#endif
