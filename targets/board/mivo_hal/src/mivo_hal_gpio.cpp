// Pin configuration through the GPIO port registers, for the pins this layer
// drives itself (the serial ports). Interrupt and event modes need the EXTI
// routing of the full pin layer and are refused here.
#include <mivo_hal/mivo_hal_gpio.h>

#include "hal_common.h"

const GpioPin gpio_usart1_tx = {GPIOB, 1U << 6};
const GpioPin gpio_usart1_rx = {GPIOB, 1U << 7};
const GpioPin gpio_usart1_rts = {GPIOB, 1U << 3};
const GpioPin gpio_usart1_cts = {GPIOB, 1U << 4};
const GpioPin gpio_usart2_tx = {GPIOA, 1U << 2};
const GpioPin gpio_usart2_rx = {GPIOA, 1U << 3};
const GpioPin gpio_log_usart_tx = {GPIOC, 1U << 3};
const GpioPin gpio_log_usart_rx = {GPIOC, 1U << 2};
const GpioPin gpio_917_rst = {GPIOA, 1U << 4};
const GpioPin gpio_917_swo = {GPIOC, 1U << 7};
const GpioPin gpio_usb_dp = {GPIOA, 1U << 12};
const GpioPin gpio_usb_dm = {GPIOA, 1U << 11};
const GpioPin gpio_i2s_sck = {GPIOA, 1U << 8};
const GpioPin gpio_i2s_fs = {GPIOA, 1U << 9};
const GpioPin gpio_i2s_sd = {GPIOA, 1U << 10};

namespace {

// 0 for port A .. 9 for port J, -1 for anything else.
int port_index(const GPIO_TypeDef* port) {
    const GPIO_TypeDef* const ports[] = {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF, GPIOG, GPIOH, GPIOI, GPIOJ};
    for (int i = 0; i < 10; i++) {
        if (ports[i] == port) return i;
    }
    return -1;
}

// The power controller's pull-up / pull-down registers of a port, which keep
// the pull in force in the low-power modes.
template <typename F>
void with_low_power_pulls(int index, F apply) {
    switch (index) {
    case 0: apply(PWR->PUCRA, PWR->PDCRA); break;
    case 1: apply(PWR->PUCRB, PWR->PDCRB); break;
    case 2: apply(PWR->PUCRC, PWR->PDCRC); break;
    case 3: apply(PWR->PUCRD, PWR->PDCRD); break;
    case 4: apply(PWR->PUCRE, PWR->PDCRE); break;
    case 5: apply(PWR->PUCRF, PWR->PDCRF); break;
    case 6: apply(PWR->PUCRG, PWR->PDCRG); break;
    case 7: apply(PWR->PUCRH, PWR->PDCRH); break;
    case 8: apply(PWR->PUCRI, PWR->PDCRI); break;
    default: apply(PWR->PUCRJ, PWR->PDCRJ); break;
    }
}

}  // namespace

extern "C" {

void mivo_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    mivo_check(pin, "Invalid argument");
    const int index_of_port = port_index(pin->port);
    mivo_check(index_of_port >= 0, "Invalid argument");
    mivo_check(pin->pin != 0 && (pin->pin & (pin->pin - 1U)) == 0, "Invalid argument");
    mivo_check(mode <= GpioModeAnalog, "Invalid argument");
    mivo_check(pull <= GpioPullDown);
    mivo_check(speed <= GpioSpeedVeryHigh);

    const bool alternate = mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain;
    mivo_check(!alternate || alt_fn < GpioAltFnUnused, "Invalid argument");

    GPIO_TypeDef* port = pin->port;
    const uint32_t index = static_cast<uint32_t>(__builtin_ctz(pin->pin));
    const uint32_t shift2 = index * 2U;

    mivo::CriticalSection critical;
    MODIFY_REG(port->OSPEEDR, 3U << shift2, static_cast<uint32_t>(speed) << shift2);
    MODIFY_REG(port->PUPDR, 3U << shift2, static_cast<uint32_t>(pull) << shift2);
    with_low_power_pulls(index_of_port, [&](auto& pull_up, auto& pull_down) {
        if (pull == GpioPullUp) {
            SET_BIT(pull_up, 1U << index);
        } else {
            CLEAR_BIT(pull_up, 1U << index);
        }
        if (pull == GpioPullDown) {
            SET_BIT(pull_down, 1U << index);
        } else {
            CLEAR_BIT(pull_down, 1U << index);
        }
    });

    if (alternate) {
        const uint32_t shift4 = (index & 7U) * 4U;
        MODIFY_REG(port->AFR[index >> 3], 0xFU << shift4, static_cast<uint32_t>(alt_fn) << shift4);
    }

    uint32_t moder = 0;
    switch (mode) {
    case GpioModeInput: moder = 0; break;
    case GpioModeOutputPushPull:
    case GpioModeOutputOpenDrain: moder = 1; break;
    case GpioModeAltFunctionPushPull:
    case GpioModeAltFunctionOpenDrain: moder = 2; break;
    default: moder = 3; break;
    }
    if (moder == 1 || moder == 2) {
        const bool open_drain = mode == GpioModeOutputOpenDrain || mode == GpioModeAltFunctionOpenDrain;
        MODIFY_REG(port->OTYPER, 1U << index, (open_drain ? 1U : 0U) << index);
    }
    MODIFY_REG(port->MODER, 3U << shift2, moder << shift2);
}

void mivo_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    mivo_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
    mivo_hal_gpio_init_ex(pin, mode, pull, speed, GpioAltFnUnused);
}

void mivo_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode) {
    mivo_hal_gpio_init(pin, mode, GpioPullNo, GpioSpeedLow);
}

void mivo_hal_gpio_write(const GpioPin* pin, bool level) {
    mivo_check(pin && port_index(pin->port) >= 0, "Invalid argument");
    // One write to the set/reset register: no read-modify-write that an
    // interrupt could cut in two.
    WRITE_REG(pin->port->BSRR, level ? static_cast<uint32_t>(pin->pin) : static_cast<uint32_t>(pin->pin) << 16);
}

bool mivo_hal_gpio_read(const GpioPin* pin) {
    mivo_check(pin && port_index(pin->port) >= 0, "Invalid argument");
    return (READ_REG(pin->port->IDR) & pin->pin) != 0;
}

}  // extern "C"
