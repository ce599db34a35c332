// The board's pins: configuration (mode, alternate function, pull, speed),
// levels, and external-interrupt callbacks per line (EXTI0..EXTI15, one line
// per pin number whatever the port).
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

// Called in interrupt context, once per latched edge, with its context.
typedef void (*GpioExtiCallback)(void* context);

typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterrupt;

// One entry per line (pin number).
extern GpioInterrupt gpio_interrupt[16];

// Registers the callback of the pin's line and unmasks the line. A null pin
// or callback, or a line that already has a callback (on any port), is a
// failed check. The pin must be in an interrupt mode for edges to latch.
void mivo_hal_gpio_add_int_callback(const GpioPin* pin, GpioExtiCallback callback, void* context);
// Unmask / mask the line; disabling also drops its pending edges. The
// callback stays registered.
void mivo_hal_gpio_enable_int_callback(const GpioPin* pin);
void mivo_hal_gpio_disable_int_callback(const GpioPin* pin);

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

// Front display (LED drivers over OCTOSPI1, grayscale clock on TIM8, row
// scan over SPI2 with the latch on TIM5) and its power line.
extern const GpioPin gpio_front_display_sdi_ospi_d0;
extern const GpioPin gpio_front_display_le_ospi_d1;
extern const GpioPin gpio_front_display_dclk_ospi_clk;
extern const GpioPin gpio_front_display_gclk;
extern const GpioPin gpio_front_display_scan_latch;
extern const GpioPin gpio_front_display_scan_clk;
extern const GpioPin gpio_front_display_scan_sdi;
extern const GpioPin gpio_front_display_power_en;

// Back display (SSD1320 on SPI1): supply switch, frame sync, data/command,
// chip select, clock and data.
extern const GpioPin gpio_back_display_vcc_en;
extern const GpioPin gpio_back_display_fr;
extern const GpioPin gpio_back_display_dc;
extern const GpioPin gpio_back_display_cs;
extern const GpioPin gpio_back_display_spi_sclk;
extern const GpioPin gpio_back_display_spi_sdin;

// I2C1 and the charger's interrupt line (open drain, low pulses).
extern const GpioPin gpio_i2c_sda;
extern const GpioPin gpio_i2c_scl;
extern const GpioPin gpio_bq25798_irq;

// USB-C configuration channels.
extern const GpioPin gpio_ucpd_cc1;
extern const GpioPin gpio_ucpd_cc2;

// Audio amplifier enable.
extern const GpioPin gpio_audio_en;

// USB data pins and the audio serial interface (SAI1 block A).
extern const GpioPin gpio_usb_dp;
extern const GpioPin gpio_usb_dm;
extern const GpioPin gpio_i2s_sck;
extern const GpioPin gpio_i2s_fs;
extern const GpioPin gpio_i2s_sd;

#ifdef __cplusplus
}
#endif
