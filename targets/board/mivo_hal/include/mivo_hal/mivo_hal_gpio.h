// Minimal pin configuration for the pins the serial ports use: mode,
// alternate function, pull and speed through the GPIO port registers.
// Interrupt callbacks and the full board pin table live with the rest of the
// pin layer; the names here are the ones that layer uses.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <stm32u5xx.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    GPIO_TypeDef* port;
    uint16_t pin;  // mask with exactly one bit set
} GpioPin;

typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum {
    GpioSpeedLow = 0,
    GpioSpeedMedium = 1,
    GpioSpeedHigh = 2,
    GpioSpeedVeryHigh = 3,
} GpioSpeed;

typedef enum {
    GpioAltFn0 = 0,
    GpioAltFn1,
    GpioAltFn2,
    GpioAltFn3,
    GpioAltFn4,
    GpioAltFn5,
    GpioAltFn6,
    GpioAltFn7,
    GpioAltFn8,
    GpioAltFn9,
    GpioAltFn10,
    GpioAltFn11,
    GpioAltFn12,
    GpioAltFn13,
    GpioAltFn14,
    GpioAltFn15,
    GpioAltFnUnused = 16,
} GpioAltFn;

// A port other than A..J or a mask that is not a single bit is a failed check
// ("Invalid argument").
void mivo_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn);
// Alternate-function modes need init_ex.
void mivo_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed);
void mivo_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode);
// Output level (takes effect while the pin is an output) and input level.
void mivo_hal_gpio_write(const GpioPin* pin, bool level);
bool mivo_hal_gpio_read(const GpioPin* pin);

// Serial port pins.
extern const GpioPin gpio_usart1_tx;
extern const GpioPin gpio_usart1_rx;
extern const GpioPin gpio_usart1_rts;
extern const GpioPin gpio_usart1_cts;
extern const GpioPin gpio_usart2_tx;
extern const GpioPin gpio_usart2_rx;
extern const GpioPin gpio_log_usart_tx;
extern const GpioPin gpio_log_usart_rx;

// The Si917 coprocessor's reset line and its boot strap (the trace output,
// held low through a reset to enter the bootloader).
extern const GpioPin gpio_917_rst;
extern const GpioPin gpio_917_swo;

// USB data pins and the audio serial interface (SAI1 block A).
extern const GpioPin gpio_usb_dp;
extern const GpioPin gpio_usb_dm;
extern const GpioPin gpio_i2s_sck;
extern const GpioPin gpio_i2s_fs;
extern const GpioPin gpio_i2s_sd;

#ifdef __cplusplus
}
#endif
