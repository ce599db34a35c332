// Pin configuration through the GPIO port registers, the board's pin table,
// and the external-interrupt lines: routing (EXTICR), edge triggers, the
// interrupt mask and the EXTI0..EXTI15 vectors that call the registered
// callbacks.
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
const GpioPin gpio_front_display_sdi_ospi_d0 = {GPIOB, 1U << 1};
const GpioPin gpio_front_display_le_ospi_d1 = {GPIOB, 1U << 0};
const GpioPin gpio_front_display_dclk_ospi_clk = {GPIOB, 1U << 10};
const GpioPin gpio_front_display_gclk = {GPIOB, 1U << 2};
const GpioPin gpio_front_display_scan_latch = {GPIOA, 1U << 1};
const GpioPin gpio_front_display_scan_clk = {GPIOB, 1U << 13};
const GpioPin gpio_front_display_scan_sdi = {GPIOC, 1U << 1};
const GpioPin gpio_front_display_power_en = {GPIOB, 1U << 12};
const GpioPin gpio_back_display_vcc_en = {GPIOC, 1U << 0};
const GpioPin gpio_back_display_fr = {GPIOC, 1U << 5};
const GpioPin gpio_back_display_dc = {GPIOC, 1U << 4};
const GpioPin gpio_back_display_cs = {GPIOA, 1U << 6};
const GpioPin gpio_back_display_spi_sclk = {GPIOA, 1U << 5};
const GpioPin gpio_back_display_spi_sdin = {GPIOA, 1U << 7};
const GpioPin gpio_i2c_sda = {GPIOB, 1U << 9};
const GpioPin gpio_i2c_scl = {GPIOB, 1U << 8};
const GpioPin gpio_bq25798_irq = {GPIOC, 1U << 6};
const GpioPin gpio_ucpd_cc1 = {GPIOA, 1U << 15};
const GpioPin gpio_ucpd_cc2 = {GPIOB, 1U << 15};
const GpioPin gpio_audio_en = {GPIOH, 1U << 3};

// One callback slot per EXTI line, shared by every port. mivo_hal_gpio_add_int_callback refuses a
// line that already has a callback, so only one pin of each number can hold one.
GpioInterrupt gpio_interrupt[16];

namespace {

// 0 for port A .. 9 for port J, -1 for anything else.
int port_index(const GPIO_TypeDef* port) {
    // A port's position in this list is the value written into EXTICR to select it, and the index
    // with_low_power_pulls takes.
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
    // The index always comes from a port_index result that passed its check, so default here
    // stands for port J (9).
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

// The line's field in EXTICR: 8 bits per line, four lines per register.
uint32_t exticr_shift(uint32_t line) { return (line & 3U) * 8U; }

bool line_routed_to(uint32_t line, int port) {
    return ((READ_REG(EXTI->EXTICR[line >> 2]) >> exticr_shift(line)) & 0xFFU) == static_cast<uint32_t>(port);
}

uint32_t checked_line(const GpioPin* pin) {
    mivo_check(pin && port_index(pin->port) >= 0, "Invalid argument");
    mivo_check(pin->pin != 0 && (pin->pin & (pin->pin - 1U)) == 0, "Invalid argument");
    // A valid mask has exactly one bit set, and its trailing-zero count is the line: 1U << 12
    // gives 12.
    return static_cast<uint32_t>(__builtin_ctz(pin->pin));
}

// The flag is cleared before the callback runs: an edge that arrives while
// the callback works latches the flag again and the vector is taken once
// more, instead of being wiped out by a clear after the call.
void exti_line_handler(uint32_t line) {
    const uint32_t bit = 1U << line;
    const GpioInterrupt& entry = gpio_interrupt[line];
    // Both pending registers are checked: with both edges armed, a rising and a falling edge
    // latched before the vector runs call the callback twice, once for each edge.
    if (READ_REG(EXTI->RPR1) & bit) {
        WRITE_REG(EXTI->RPR1, bit);
        if (entry.callback) entry.callback(entry.context);
    }
    if (READ_REG(EXTI->FPR1) & bit) {
        WRITE_REG(EXTI->FPR1, bit);
        if (entry.callback) entry.callback(entry.context);
    }
}

}  // namespace

extern "C" {

void mivo_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    mivo_check(pin, "Invalid argument");
    const int index_of_port = port_index(pin->port);
    mivo_check(index_of_port >= 0, "Invalid argument");
    mivo_check(pin->pin != 0 && (pin->pin & (pin->pin - 1U)) == 0, "Invalid argument");
    mivo_check(mode <= GpioModeEventRiseFall, "Invalid argument");
    mivo_check(pull <= GpioPullDown);
    mivo_check(speed <= GpioSpeedVeryHigh);

    const bool alternate = mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain;
    // An alternate mode needs a real function number; other modes ignore alt_fn.
    mivo_check(!alternate || alt_fn < GpioAltFnUnused, "Invalid argument");

    GPIO_TypeDef* port = pin->port;
    const uint32_t index = static_cast<uint32_t>(__builtin_ctz(pin->pin));
    const uint32_t shift2 = index * 2U;

    mivo::CriticalSection critical;
    // Speed and pull are written for every mode, interrupt and analog included, before the mode
    // itself.
    MODIFY_REG(port->OSPEEDR, 3U << shift2, static_cast<uint32_t>(speed) << shift2);
    MODIFY_REG(port->PUPDR, 3U << shift2, static_cast<uint32_t>(pull) << shift2);
    // The power controller's pull is kept in step with PUPDR: a pull-up sets only the up bit, a
    // pull-down only the down bit, and no pull clears both.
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
        // AFR[0] covers pins 0 to 7 and AFR[1] pins 8 to 15, four bits each, so pin 9 uses AFR[1]
        // at shift 4.
        const uint32_t shift4 = (index & 7U) * 4U;
        MODIFY_REG(port->AFR[index >> 3], 0xFU << shift4, static_cast<uint32_t>(alt_fn) << shift4);
    }

    const bool interrupt = mode >= GpioModeInterruptRise && mode <= GpioModeInterruptRiseFall;
    const bool event = mode >= GpioModeEventRise && mode <= GpioModeEventRiseFall;
    const uint32_t bit = 1U << index;
    // Interrupt and event modes make the pin an input, route its line to this port and set the
    // edge triggers. The interrupt mask is left alone, so a callback fires only once
    // mivo_hal_gpio_add_int_callback or mivo_hal_gpio_enable_int_callback sets it.
    if (interrupt || event) {
        const bool rise = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall ||
                          mode == GpioModeEventRise || mode == GpioModeEventRiseFall;
        const bool fall = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall ||
                          mode == GpioModeEventFall || mode == GpioModeEventRiseFall;
        MODIFY_REG(port->MODER, 3U << shift2, 0U);  // input
        MODIFY_REG(EXTI->EXTICR[index >> 2], 0xFFU << exticr_shift(index),
                   static_cast<uint32_t>(index_of_port) << exticr_shift(index));
        MODIFY_REG(EXTI->RTSR1, bit, rise ? bit : 0U);
        MODIFY_REG(EXTI->FTSR1, bit, fall ? bit : 0U);
        // Event modes set the event mask and interrupt modes clear it.
        MODIFY_REG(EXTI->EMR1, bit, event ? bit : 0U);
        return;
    }

    // The line leaves this pin: nothing may latch or fire for it any more.
    if (line_routed_to(index, index_of_port) && (READ_REG(EXTI->IMR1) & bit || READ_REG(EXTI->EMR1) & bit)) {
        CLEAR_BIT(EXTI->IMR1, bit);
        CLEAR_BIT(EXTI->EMR1, bit);
        // Pending flags are cleared after masking, so a latched edge cannot fire once the line is
        // reused.
        WRITE_REG(EXTI->RPR1, bit);
        WRITE_REG(EXTI->FPR1, bit);
        CLEAR_BIT(EXTI->RTSR1, bit);
        CLEAR_BIT(EXTI->FTSR1, bit);
    }

    uint32_t moder = 0;
    switch (mode) {
    case GpioModeInput: moder = 0; break;
    case GpioModeOutputPushPull:
    case GpioModeOutputOpenDrain: moder = 1; break;
    case GpioModeAltFunctionPushPull:
    case GpioModeAltFunctionOpenDrain: moder = 2; break;
    // Any other mode that reaches here, such as GpioModeAnalog, gets MODER value 3.
    default: moder = 3; break;
    }
    // Output type applies only to output and alternate modes; input and analog leave OTYPER as it
    // was.
    if (moder == 1 || moder == 2) {
        const bool open_drain = mode == GpioModeOutputOpenDrain || mode == GpioModeAltFunctionOpenDrain;
        MODIFY_REG(port->OTYPER, 1U << index, (open_drain ? 1U : 0U) << index);
    }
    // MODER is written last, so the pin changes mode only after its speed, pull, function and
    // output type are set.
    MODIFY_REG(port->MODER, 3U << shift2, moder << shift2);
}

void mivo_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    // Alternate modes need a function number and must go through mivo_hal_gpio_init_ex.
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
    // Reads IDR, the level seen at the pin, whatever the mode.
    return (READ_REG(pin->port->IDR) & pin->pin) != 0;
}

void mivo_hal_gpio_add_int_callback(const GpioPin* pin, GpioExtiCallback callback, void* context) {
    mivo_check(callback, "Invalid argument");
    const uint32_t line = checked_line(pin);
    mivo::CriticalSection critical;
    // A line that already holds a callback is fatal, even when the request comes from a pin of
    // another port with the same number.
    mivo_check(gpio_interrupt[line].callback == nullptr, "Interrupt line is busy");
    gpio_interrupt[line].callback = callback;
    gpio_interrupt[line].context = context;
    // Registering also unmasks the line, so edges armed by an earlier interrupt-mode init start
    // firing at once.
    SET_BIT(EXTI->IMR1, 1U << line);
}

void mivo_hal_gpio_enable_int_callback(const GpioPin* pin) {
    const uint32_t line = checked_line(pin);
    mivo::CriticalSection critical;
    SET_BIT(EXTI->IMR1, 1U << line);
}

void mivo_hal_gpio_disable_int_callback(const GpioPin* pin) {
    const uint32_t line = checked_line(pin);
    mivo::CriticalSection critical;
    CLEAR_BIT(EXTI->IMR1, 1U << line);
    // Flags latched while the line was masked are dropped, so enabling it again does not fire an
    // old edge at once.
    WRITE_REG(EXTI->RPR1, 1U << line);
    WRITE_REG(EXTI->FPR1, 1U << line);
}

// Each of the sixteen vectors serves only its own line number.
void EXTI0_IRQHandler(void) { exti_line_handler(0); }
void EXTI1_IRQHandler(void) { exti_line_handler(1); }
void EXTI2_IRQHandler(void) { exti_line_handler(2); }
void EXTI3_IRQHandler(void) { exti_line_handler(3); }
void EXTI4_IRQHandler(void) { exti_line_handler(4); }
void EXTI5_IRQHandler(void) { exti_line_handler(5); }
void EXTI6_IRQHandler(void) { exti_line_handler(6); }
void EXTI7_IRQHandler(void) { exti_line_handler(7); }
void EXTI8_IRQHandler(void) { exti_line_handler(8); }
void EXTI9_IRQHandler(void) { exti_line_handler(9); }
void EXTI10_IRQHandler(void) { exti_line_handler(10); }
void EXTI11_IRQHandler(void) { exti_line_handler(11); }
void EXTI12_IRQHandler(void) { exti_line_handler(12); }
void EXTI13_IRQHandler(void) { exti_line_handler(13); }
void EXTI14_IRQHandler(void) { exti_line_handler(14); }
void EXTI15_IRQHandler(void) { exti_line_handler(15); }

}  // extern "C"
