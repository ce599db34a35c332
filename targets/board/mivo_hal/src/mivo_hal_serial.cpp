// Serial ports over the U(S)ART registers: FIFO mode, polled transmit against
// a cycle-counter deadline, interrupt receive through the interrupt registry.
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <mivo_hal/mivo_hal_serial.h>

#include "hal_common.h"
#include "mivo_hal_deadline.h"
#include "mivo_hal_serial_resources.h"

struct MivoHalSerial {
    MivoHalSerialHandle* handle;
    USART_TypeDef* periph_ptr;
    MivoHalSerialRxCallback rx_callback;
    MivoHalSerialTxCallback tx_callback;
    void* tx_callback_context;
    void* rx_callback_context;
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
    // Heap-allocated per port id by mivo_hal_serial_init and kept in mivo_hal_serial until deinit.
    // serial_irq_handler receives it as its context, so its rx_callback and rx_callback_context
    // are read from interrupt context.
    bool rx_started;  // the interrupt handler is installed
};

// Indexed by MivoHalSerialAutoBaudRateMode and written into the CR2 ABRMODE field by
// mivo_hal_serial_set_auto_baud_rate, which rejects modes past the fourth entry.
const uint32_t mivo_hal_serial_auto_baundrate_mode[4] = {
    0,
    USART_CR2_ABRMODE_0,
    USART_CR2_ABRMODE_1,
    USART_CR2_ABRMODE_0 | USART_CR2_ABRMODE_1,
};

// One slot per port id. It is null until init fills it and null again after deinit. serial_get
// refuses to work on a null slot.
static MivoHalSerial* mivo_hal_serial[MivoHalSerialIdMax];

namespace {

// mivo_hal_serial_set_baud_rate checks rates against these bounds through
// mivo_hal_serial_is_baud_rate_supported and crashes on anything outside them.
constexpr uint32_t kBaudRateMin = 10;
constexpr uint32_t kBaudRateMax = 20000000;
// Above this rate 16x oversampling runs out of divider range.
constexpr uint32_t kOversampling16Max = 10000000;

// Dividers behind the prescaler field values 0..11.
constexpr uint32_t kPrescalerDivider[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

// Every accessor goes through here, so a null handle, an id past the table, or a port that was
// never initialised crashes before any register is touched.
MivoHalSerial* serial_get(MivoHalSerialHandle* handle) {
    mivo_check(handle, "Serial: handle is NULL");
    mivo_check(handle->id < MivoHalSerialIdMax, "Invalid serial id");
    MivoHalSerial* serial = mivo_hal_serial[handle->id];
    mivo_check(serial, "Serial: handle is not initialized");
    return serial;
}

USART_TypeDef* serial_periph(MivoHalSerialHandle* handle) {
    return serial_get(handle)->periph_ptr;
}

// Kernel clock = system clock, bus clock on, reset released.
void serial_clock_enable(MivoHalSerialId id) {
    // RCC registers are shared with every other peripheral's clock setup, so the
    // read-modify-writes run in a critical section to avoid losing a concurrent update.
    mivo::CriticalSection critical;
    switch (id) {
    case MivoHalSerialIdUsart1:
        MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_USART1SEL, RCC_CCIPR1_USART1SEL_0);
        // The read-back that follows the enable gives the bus clock time to take effect before the
        // reset is released and the port's registers are written.
        SET_BIT(RCC->APB2ENR, RCC_APB2ENR_USART1EN);
        (void)READ_BIT(RCC->APB2ENR, RCC_APB2ENR_USART1EN);
        CLEAR_BIT(RCC->APB2RSTR, RCC_APB2RSTR_USART1RST);
        break;
    case MivoHalSerialIdUsart2:
        MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_USART2SEL, RCC_CCIPR1_USART2SEL_0);
        SET_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART2EN);
        (void)READ_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART2EN);
        CLEAR_BIT(RCC->APB1RSTR1, RCC_APB1RSTR1_USART2RST);
        break;
    case MivoHalSerialIdUsart3:
        MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_USART3SEL, RCC_CCIPR1_USART3SEL_0);
        SET_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART3EN);
        (void)READ_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART3EN);
        CLEAR_BIT(RCC->APB1RSTR1, RCC_APB1RSTR1_USART3RST);
        break;
    case MivoHalSerialIdUart4:
        MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_UART4SEL, RCC_CCIPR1_UART4SEL_0);
        SET_BIT(RCC->APB1ENR1, RCC_APB1ENR1_UART4EN);
        (void)READ_BIT(RCC->APB1ENR1, RCC_APB1ENR1_UART4EN);
        CLEAR_BIT(RCC->APB1RSTR1, RCC_APB1RSTR1_UART4RST);
        break;
    case MivoHalSerialIdUart5:
        MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_UART5SEL, RCC_CCIPR1_UART5SEL_0);
        SET_BIT(RCC->APB1ENR1, RCC_APB1ENR1_UART5EN);
        (void)READ_BIT(RCC->APB1ENR1, RCC_APB1ENR1_UART5EN);
        CLEAR_BIT(RCC->APB1RSTR1, RCC_APB1RSTR1_UART5RST);
        break;
    case MivoHalSerialIdUsart6:
        MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_USART6SEL, RCC_CCIPR2_USART6SEL_0);
        SET_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART6EN);
        (void)READ_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART6EN);
        CLEAR_BIT(RCC->APB1RSTR1, RCC_APB1RSTR1_USART6RST);
        break;
    default:
        mivo_crash("Invalid serial id");
    }
}

// Reset held, bus clock off.
void serial_clock_disable(MivoHalSerialId id) {
    // Reset is asserted before the clock is cut, so the next enable starts from register defaults.
    mivo::CriticalSection critical;
    switch (id) {
    case MivoHalSerialIdUsart1:
        SET_BIT(RCC->APB2RSTR, RCC_APB2RSTR_USART1RST);
        CLEAR_BIT(RCC->APB2ENR, RCC_APB2ENR_USART1EN);
        break;
    case MivoHalSerialIdUsart2:
        SET_BIT(RCC->APB1RSTR1, RCC_APB1RSTR1_USART2RST);
        CLEAR_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART2EN);
        break;
    case MivoHalSerialIdUsart3:
        SET_BIT(RCC->APB1RSTR1, RCC_APB1RSTR1_USART3RST);
        CLEAR_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART3EN);
        break;
    case MivoHalSerialIdUart4:
        SET_BIT(RCC->APB1RSTR1, RCC_APB1RSTR1_UART4RST);
        CLEAR_BIT(RCC->APB1ENR1, RCC_APB1ENR1_UART4EN);
        break;
    case MivoHalSerialIdUart5:
        SET_BIT(RCC->APB1RSTR1, RCC_APB1RSTR1_UART5RST);
        CLEAR_BIT(RCC->APB1ENR1, RCC_APB1ENR1_UART5EN);
        break;
    case MivoHalSerialIdUsart6:
        SET_BIT(RCC->APB1RSTR1, RCC_APB1RSTR1_USART6RST);
        CLEAR_BIT(RCC->APB1ENR1, RCC_APB1ENR1_USART6EN);
        break;
    default:
        mivo_crash("Invalid serial id");
    }
}

void pin_analog(const GpioPin* pin) {
    // A board without this pin leaves the pointer null, and the call is skipped.
    if (pin) mivo_hal_gpio_init_ex(pin, GpioModeAnalog, GpioPullNo, GpioSpeedLow, GpioAltFnUnused);
}

void pin_alternate(const GpioPin* pin, GpioPull pull, GpioAltFn alt_fn) {
    if (pin) mivo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, pull, GpioSpeedHigh, alt_fn);
}

// Returns the index of the smallest entry in kPrescalerDivider that is strictly larger than v.
// With that divider, the quotient fits the 16-bit BRR. For example, v = 2 or 3 gives index 2
// (divide by 4), v = 97 gives index 10 (divide by 128), and any v above 127 gives 256.
uint32_t prescaler_index(uint32_t v) {
    if (v == 0) return 0;
    if (v == 1) return 1;
    if (v <= 3) return 2;
    if (v <= 5) return 3;
    if (v <= 7) return 4;
    if (v <= 9) return 5;
    if (v <= 11) return 6;
    if (v <= 15) return 7;
    if (v <= 31) return 8;
    if (v <= 63) return 9;
    if (v <= 127) return 10;
    return 11;
}

// The acknowledge flags of the directions the port has switched on: a port
// set to one direction never acknowledges the other.
uint32_t enabled_acknowledges(USART_TypeDef* usart) {
    uint32_t acks = 0;
    if (READ_BIT(usart->CR1, USART_CR1_TE)) acks |= USART_ISR_TEACK;
    if (READ_BIT(usart->CR1, USART_CR1_RE)) acks |= USART_ISR_REACK;
    return acks;
}

// Spins with no timeout until every enabled direction reports acknowledged. With neither TE nor RE
// set, acks is 0 and the loop ends at once.
void wait_enable_acknowledged(USART_TypeDef* usart) {
    const uint32_t acks = enabled_acknowledges(usart);
    while (READ_BIT(usart->ISR, acks) != acks) {
    }
}

// Clearing UE drops whatever still waits in the transmit FIFO, so callers
// that disable the port let the bytes already written leave the wire first.
// The wait is bounded by the time nine frames of 12 bits take at the
// programmed rate.
void serial_drain_tx(MivoHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_periph(handle);
    if (!READ_BIT(usart->CR1, USART_CR1_UE) || !READ_BIT(usart->CR1, USART_CR1_TE)) return;
    const uint32_t baud = mivo_hal_serial_get_baud_rate(handle);
    if (baud == 0) return;
    // 108 bit times at baud b last 108000000 / b microseconds, plus a 100 µs margin. At 115200
    // baud that is 937 + 100 = 1037. A zero rate (BRR unset) is skipped above to avoid dividing by
    // zero.
    const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(108000000U / baud + 100U);
    while (!READ_BIT(usart->ISR, USART_ISR_TC)) {
        // Gives up rather than hanging if TC never sets, as when CTS flow control holds the
        // transmitter.
        if (mivo_hal_cortex_timer_is_expired(timer)) break;
    }
}

// Runs `change` with the peripheral disabled when it was enabled, since the
// frame, rate and mode registers only take writes while UE is clear.
template <typename F>
void with_port_suspended(MivoHalSerialHandle* handle, F change) {
    // During init UE is still clear, so the change is written directly with no drain, suspend or
    // resume.
    const bool enabled = mivo_hal_serial_is_enabled(handle);
    if (enabled) {
        // The drain comes first because suspending clears UE, which would discard bytes still
        // queued for sending.
        serial_drain_tx(handle);
        mivo_hal_serial_suspend(handle);
    }
    change(serial_periph(handle));
    if (enabled) mivo_hal_serial_resume(handle);
}

void serial_irq_handler(void* context) {
    MivoHalSerial* serial = static_cast<MivoHalSerial*>(context);
    USART_TypeDef* usart = serial->periph_ptr;
    // ISR is sampled once, so the events reported match one snapshot even if flags change while it
    // is handled.
    const uint32_t isr = READ_REG(usart->ISR);
    uint32_t events = 0;
    if (isr & USART_ISR_RXNE_RXFNE) events |= MivoHalSerialRxEventData;
    if (isr & USART_ISR_FE) {
        events |= MivoHalSerialRxEventFrameError;
        // Each error flag is cleared through ICR before the callback runs. Otherwise the same
        // error would raise the interrupt again.
        WRITE_REG(usart->ICR, USART_ICR_FECF);
    }
    if (isr & USART_ISR_NE) {
        events |= MivoHalSerialRxEventNoiseError;
        WRITE_REG(usart->ICR, USART_ICR_NECF);
    }
    if (isr & USART_ISR_PE) {
        events |= MivoHalSerialRxEventParityError;
        WRITE_REG(usart->ICR, USART_ICR_PECF);
    }
    if (isr & USART_ISR_ORE) {
        events |= MivoHalSerialRxEventOverrunError;
        WRITE_REG(usart->ICR, USART_ICR_ORECF);
    }
    if (serial->rx_callback) {
        // With a callback installed, the handler leaves RDR alone, so reading the received bytes
        // is up to the callback.
        serial->rx_callback(serial->handle, static_cast<MivoHalSerialRxEvent>(events),
                            serial->rx_callback_context);
    } else {
        // Nobody to hand the bytes to: drop them, or the interrupt would
        // never stop firing.
        while (READ_BIT(usart->ISR, USART_ISR_RXNE_RXFNE)) {
            const uint32_t dropped = READ_REG(usart->RDR);
            (void)dropped;
        }
    }
}

}  // namespace

extern "C" {

void mivo_hal_serial_init(MivoHalSerialHandle* handle, uint32_t baud_rate) {
    mivo_check(handle, "Serial: handle is NULL");
    mivo_check(handle->id < MivoHalSerialIdMax, "Invalid serial id");
    // Crashes if the id is already initialised, because a second struct would orphan the first.
    mivo_check(mivo_hal_serial[handle->id] == nullptr);

    MivoHalSerial* serial = new MivoHalSerial();
    serial->handle = handle;
    serial->periph_ptr = mivo_hal_serial_resources[handle->id].periph();
    // The port is registered before it is configured, because every setter below looks it up
    // through serial_get.
    mivo_hal_serial[handle->id] = serial;

    serial_clock_enable(handle->id);

    USART_TypeDef* usart = serial->periph_ptr;
    // UE is still clear here, so these setters write the registers directly instead of suspending
    // and resuming the port.
    mivo_hal_serial_set_transfer_direction(handle, MivoHalSerialDirectionTxRx);
    mivo_hal_serial_set_config(handle, MivoHalSerialConfigDataBits8, MivoHalSerialConfigParityNone,
                               MivoHalSerialConfigStopBits_1);
    mivo_hal_serial_set_baud_rate(handle, baud_rate);
    mivo_hal_serial_set_hw_flow_control(handle, MivoHalSerialHwFlowControlNone);

    // FIFOEN is only writable while UE is clear, so the FIFO mode and the cleared threshold fields
    // are set before enabling.
    CLEAR_BIT(usart->CR3, USART_CR3_TXFTCFG | USART_CR3_RXFTCFG);
    SET_BIT(usart->CR1, USART_CR1_FIFOEN);
    SET_BIT(usart->CR1, USART_CR1_UE);
    wait_enable_acknowledged(usart);

    // Flushes both FIFOs so no leftover data from before the enable is sent or read.
    mivo_hal_serial_clear(handle, MivoHalSerialDirectionTxRx);
}

void mivo_hal_serial_deinit(MivoHalSerialHandle* handle) {
    mivo_check(handle, "Serial: handle is NULL");
    // An unknown id crashes, but a port that is not initialised returns quietly, so deinit of an
    // already released port does nothing.
    if (handle->id >= MivoHalSerialIdMax) mivo_crash("Invalid serial id");
    MivoHalSerial* serial = mivo_hal_serial[handle->id];
    if (!serial) return;

    // An owner that forgot to stop reception must not leave a handler behind
    // that points at freed state.
    if (serial->rx_started) mivo_hal_serial_async_rx_stop(handle);

    serial_drain_tx(handle);
    // Cleared directly rather than through mivo_hal_serial_suspend, since the port will not be
    // resumed.
    CLEAR_BIT(serial->periph_ptr->CR1, USART_CR1_UE);
    // Direction None returns the TX and RX pins to analog mode before the clock goes off.
    mivo_hal_serial_set_transfer_direction(handle, MivoHalSerialDirectionNone);
    serial_clock_disable(handle->id);

    // The slot is cleared before the struct is freed, so no lookup can reach the freed memory.
    mivo_hal_serial[handle->id] = nullptr;
    delete serial;
}

void mivo_hal_serial_suspend(MivoHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_periph(handle);
    // The enabled directions are captured before UE drops, and then the loop waits until their
    // acknowledge flags are no longer all set.
    const uint32_t acks = enabled_acknowledges(usart);
    CLEAR_BIT(usart->CR1, USART_CR1_UE);
    while (acks != 0 && READ_BIT(usart->ISR, acks) == acks) {
    }
}

void mivo_hal_serial_resume(MivoHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_periph(handle);
    SET_BIT(usart->CR1, USART_CR1_UE);
    wait_enable_acknowledged(usart);
}

bool mivo_hal_serial_is_enabled(MivoHalSerialHandle* handle) {
    return READ_BIT(serial_periph(handle)->CR1, USART_CR1_UE) != 0;
}

void mivo_hal_serial_set_config(MivoHalSerialHandle* handle, MivoHalSerialConfigDataBits data_bits,
                                MivoHalSerialConfigParity parity, MivoHalSerialConfigStopBits stop_bits) {
    // M1 alone selects 7 data bits, M0 alone 9, and neither selects 8.
    uint32_t word_length = 0;
    switch (data_bits) {
    case MivoHalSerialConfigDataBits7: word_length = USART_CR1_M1; break;
    case MivoHalSerialConfigDataBits8: word_length = 0; break;
    case MivoHalSerialConfigDataBits9: word_length = USART_CR1_M0; break;
    default: mivo_crash("Serial: Invalid data bits");
    }
    uint32_t parity_bits = 0;
    switch (parity) {
    case MivoHalSerialConfigParityNone: parity_bits = 0; break;
    // Turning parity on also enables the parity-error interrupt (PEIE). Both parity cases clear it
    // again when parity is off, through the shared mask below.
    case MivoHalSerialConfigParityEven: parity_bits = USART_CR1_PCE | USART_CR1_PEIE; break;
    case MivoHalSerialConfigParityOdd: parity_bits = USART_CR1_PCE | USART_CR1_PS | USART_CR1_PEIE; break;
    default: mivo_crash("Serial: Invalid parity");
    }
    uint32_t stop = 0;
    switch (stop_bits) {
    // Encodings of the CR2 STOP field: 01 is 0.5, 00 is 1, 11 is 1.5 and 10 is 2 stop bits.
    case MivoHalSerialConfigStopBits_0_5: stop = USART_CR2_STOP_0; break;
    case MivoHalSerialConfigStopBits_1: stop = 0; break;
    case MivoHalSerialConfigStopBits_1_5: stop = USART_CR2_STOP_0 | USART_CR2_STOP_1; break;
    case MivoHalSerialConfigStopBits_2: stop = USART_CR2_STOP_1; break;
    default: mivo_crash("Serial: Invalid stop bits");
    }

    with_port_suspended(handle, [&](USART_TypeDef* usart) {
        MODIFY_REG(usart->CR1, USART_CR1_M0 | USART_CR1_M1 | USART_CR1_PCE | USART_CR1_PS | USART_CR1_PEIE,
                   word_length | parity_bits);
        MODIFY_REG(usart->CR2, USART_CR2_STOP, stop);
    });
}

bool mivo_hal_serial_is_baud_rate_supported(MivoHalSerialHandle* handle, uint32_t baud_rate) {
    (void)handle;
    return baud_rate >= kBaudRateMin && baud_rate <= kBaudRateMax;
}

void mivo_hal_serial_set_baud_rate(MivoHalSerialHandle* handle, uint32_t baud_rate) {
    mivo_check(mivo_hal_serial_is_baud_rate_supported(handle, baud_rate));
    const uint32_t clock = SystemCoreClock;
    // Example with a 64 MHz clock and 115200 baud: divider 555, and 555 >> 16 = 0 selects
    // prescaler 1. Then brr = (64000000 + 57600) / 115200 = 556, the rounded quotient.
    const uint32_t divider = clock / baud_rate;
    // Rates above kOversampling16Max switch to 8x oversampling. USARTDIV is then twice the 16x
    // value, which is why the prescaler choice shifts by 15 instead of 16.
    const bool over8 = baud_rate > kOversampling16Max;
    // At 10 baud on a 64 MHz clock the divider is 6400000, and 6400000 >> 16 = 97 selects
    // divide-by-128. That gives brr = 500000 / 10 = 50000, which still fits 16 bits.
    const uint32_t index = prescaler_index(over8 ? (divider >> 15) : (divider >> 16));
    const uint32_t prescaled = clock / kPrescalerDivider[index];

    uint32_t brr;
    if (over8) {
        const uint32_t usartdiv = (2 * prescaled + baud_rate / 2) / baud_rate;
        // In 8x mode the low nibble of USARTDIV is stored halved in BRR. For example, usartdiv 27
        // (0x1B) becomes 0x10 | 0x5 = 0x15.
        brr = (usartdiv & 0xFFF0U) | ((usartdiv & 0x000FU) >> 1);
    } else {
        brr = (prescaled + baud_rate / 2) / baud_rate;
    }

    with_port_suspended(handle, [&](USART_TypeDef* usart) {
        if (over8) {
            SET_BIT(usart->CR1, USART_CR1_OVER8);
        } else {
            CLEAR_BIT(usart->CR1, USART_CR1_OVER8);
        }
        MODIFY_REG(usart->PRESC, USART_PRESC_PRESCALER, index);
        WRITE_REG(usart->BRR, brr & 0xFFFFU);
    });
}

uint32_t mivo_hal_serial_get_baud_rate(MivoHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_periph(handle);
    uint32_t index = READ_BIT(usart->PRESC, USART_PRESC_PRESCALER);
    // The PRESC field can hold values past the table, so the index is clamped to the last entry
    // (256).
    if (index >= MIVO_ARRAY_SIZE(kPrescalerDivider)) index = MIVO_ARRAY_SIZE(kPrescalerDivider) - 1;
    const uint32_t prescaled = SystemCoreClock / kPrescalerDivider[index];
    const uint32_t brr = READ_REG(usart->BRR) & 0xFFFFU;
    if (READ_BIT(usart->CR1, USART_CR1_OVER8)) {
        // Reverses the halved low nibble written by set_baud_rate. Bit 0 was dropped there, so
        // 0x15 reads back as usartdiv 26.
        const uint32_t usartdiv = (brr & 0xFFF0U) | ((brr & 0x0007U) << 1);
        // An unset BRR returns 0. serial_drain_tx treats 0 as "no rate" and skips its wait.
        return usartdiv ? (2 * prescaled) / usartdiv : 0;
    }
    return brr ? prescaled / brr : 0;
}

bool mivo_hal_serial_set_auto_baud_rate(MivoHalSerialHandle* handle, MivoHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout_ms) {
    mivo_check(mode <= MivoHalSerialAutoBaudRateMode0x55Frame);
    USART_TypeDef* usart = serial_periph(handle);
    // The deadline is created before the port is reconfigured, so the suspend and resume time
    // counts against timeout_ms.
    Deadline deadline(timeout_ms);

    with_port_suspended(handle, [&](USART_TypeDef* regs) {
        MODIFY_REG(regs->CR2, USART_CR2_ABRMODE, mivo_hal_serial_auto_baundrate_mode[mode]);
        SET_BIT(regs->CR2, USART_CR2_ABREN);
    });
    // Clears a detection flag left from an earlier run and arms the next frame.
    WRITE_REG(usart->RQR, USART_RQR_ABRRQ);

    // Polls the detection flag, yielding the thread between reads, until it sets or the deadline
    // passes. The result is then read from the error flag alone.
    while (!READ_BIT(usart->ISR, USART_ISR_ABRF)) {
        if (deadline.is_expired()) break;
        mivo_thread_yield();
    }
    return READ_BIT(usart->ISR, USART_ISR_ABRE) == 0;
}

void mivo_hal_serial_set_hw_flow_control(MivoHalSerialHandle* handle, MivoHalSerialHwFlowControl mode) {
    if (mode > MivoHalSerialHwFlowControlRtsCts) mivo_crash();
    MivoHalSerial* serial = serial_get(handle);
    const MivoHalSerialResources& res = mivo_hal_serial_resources[handle->id];
    // A board that lacks either the RTS or the CTS pin keeps its current setting, and the call
    // returns without error.
    if (!res.rts || !res.cts) return;

    uint32_t enables = 0;
    switch (mode) {
    case MivoHalSerialHwFlowControlNone:
        pin_analog(res.rts);
        pin_analog(res.cts);
        break;
    case MivoHalSerialHwFlowControlRts:
        pin_alternate(res.rts, GpioPullNo, res.alt_fn);
        pin_analog(res.cts);
        enables = USART_CR3_RTSE;
        break;
    case MivoHalSerialHwFlowControlCts:
        pin_analog(res.rts);
        pin_alternate(res.cts, GpioPullUp, res.alt_fn);
        enables = USART_CR3_CTSE;
        break;
    case MivoHalSerialHwFlowControlRtsCts:
        pin_alternate(res.rts, GpioPullNo, res.alt_fn);
        pin_alternate(res.cts, GpioPullUp, res.alt_fn);
        enables = USART_CR3_RTSE | USART_CR3_CTSE;
        break;
    }
    (void)serial;
    with_port_suspended(handle, [&](USART_TypeDef* usart) {
        MODIFY_REG(usart->CR3, USART_CR3_RTSE | USART_CR3_CTSE, enables);
    });
}

void mivo_hal_serial_set_transfer_direction(MivoHalSerialHandle* handle, MivoHalSerialDirection direction) {
    USART_TypeDef* usart = serial_periph(handle);
    const MivoHalSerialResources& res = mivo_hal_serial_resources[handle->id];
    // Unused pins go to analog mode. RX is pulled up so an idle, unconnected line reads as the
    // idle high level instead of producing false start bits.
    switch (direction) {
    case MivoHalSerialDirectionNone:
        pin_analog(res.tx);
        pin_analog(res.rx);
        CLEAR_BIT(usart->CR1, USART_CR1_TE | USART_CR1_RE);
        break;
    case MivoHalSerialDirectionTx:
        pin_alternate(res.tx, GpioPullNo, res.alt_fn);
        pin_analog(res.rx);
        // MODIFY_REG clears the other enable bit, so switching from TxRx to Tx also turns
        // reception off.
        MODIFY_REG(usart->CR1, USART_CR1_TE | USART_CR1_RE, USART_CR1_TE);
        break;
    case MivoHalSerialDirectionRx:
        pin_analog(res.tx);
        pin_alternate(res.rx, GpioPullUp, res.alt_fn);
        MODIFY_REG(usart->CR1, USART_CR1_TE | USART_CR1_RE, USART_CR1_RE);
        break;
    case MivoHalSerialDirectionTxRx:
        pin_alternate(res.tx, GpioPullNo, res.alt_fn);
        pin_alternate(res.rx, GpioPullUp, res.alt_fn);
        SET_BIT(usart->CR1, USART_CR1_TE | USART_CR1_RE);
        break;
    default:
        mivo_crash("Serial: Invalid transfer direction");
    }
}

void mivo_hal_serial_set_rx_callback(MivoHalSerialHandle* handle, MivoHalSerialRxCallback callback,
                                     void* context) {
    MivoHalSerial* serial = serial_get(handle);
    // Callback and context are swapped together, so the interrupt never pairs the new callback
    // with the old context.
    mivo::CriticalSection critical;
    serial->rx_callback = callback;
    serial->rx_callback_context = context;
}

void mivo_hal_serial_async_rx_start(MivoHalSerialHandle* handle, bool report_errors) {
    MivoHalSerial* serial = serial_get(handle);
    // The handler is installed before RXNEIE is set, so the first receive interrupt already finds
    // it.
    mivo_hal_interrupt_set_isr(mivo_hal_serial_resources[handle->id].interrupt_id, serial_irq_handler, serial);
    mivo::CriticalSection critical;
    serial->rx_started = true;
    SET_BIT(serial->periph_ptr->CR1, USART_CR1_RXNEIE_RXFNEIE);
    // EIE adds the framing, noise and overrun interrupts. Parity errors are governed separately by
    // PEIE in set_config.
    if (report_errors) SET_BIT(serial->periph_ptr->CR3, USART_CR3_EIE);
}

void mivo_hal_serial_async_rx_stop(MivoHalSerialHandle* handle) {
    MivoHalSerial* serial = serial_get(handle);
    mivo::CriticalSection critical;
    // Interrupt sources are disabled before the handler is removed, the reverse of the start
    // order, so no interrupt arrives with no handler.
    CLEAR_BIT(serial->periph_ptr->CR1, USART_CR1_RXNEIE_RXFNEIE);
    CLEAR_BIT(serial->periph_ptr->CR3, USART_CR3_EIE);
    mivo_hal_interrupt_set_isr(mivo_hal_serial_resources[handle->id].interrupt_id, nullptr, nullptr);
    serial->rx_started = false;
}

bool mivo_hal_serial_rx_available(MivoHalSerialHandle* handle) {
    return READ_BIT(serial_periph(handle)->ISR, USART_ISR_RXNE_RXFNE) != 0;
}

uint8_t mivo_hal_serial_rx(MivoHalSerialHandle* handle) {
    // Only the low eight bits are returned, so in 9-bit mode the ninth bit is not returned.
    return static_cast<uint8_t>(READ_REG(serial_periph(handle)->RDR) & 0xFFU);
}

size_t mivo_hal_serial_tx(MivoHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms) {
    USART_TypeDef* usart = serial_periph(handle);
    mivo_check(buffer);
    // A zero size crashes, which is why the log callback filters empty writes.
    mivo_check(size);
    const bool forever = timeout_ms == MivoWaitForever;
    // MivoWaitForever never consults the deadline, so the 0 given to it there has no effect.
    Deadline deadline(forever ? 0U : timeout_ms);

    for (size_t written = 0; written < size; written++) {
        // A full FIFO that never drains (transmitter off) must still honour
        // the deadline, so it is checked while waiting as well.
        while (true) {
            // Returns how many bytes went into the transmit FIFO, not how many have left the wire.
            // If the deadline passes after 4 of 10 bytes, the result is 4.
            if (!forever && deadline.is_expired()) return written;
            if (READ_BIT(usart->ISR, USART_ISR_TXE_TXFNF)) break;
        }
        WRITE_REG(usart->TDR, buffer[written]);
    }
    // Reached only when every byte was queued, so the return value equals size.
    return size;
}

void mivo_hal_serial_clear(MivoHalSerialHandle* handle, MivoHalSerialDirection direction) {
    USART_TypeDef* usart = serial_periph(handle);
    if (direction == MivoHalSerialDirectionTx || direction == MivoHalSerialDirectionTxRx) {
        // Both flush loops spin with no timeout until the hardware reports the FIFO empty.
        WRITE_REG(usart->RQR, USART_RQR_TXFRQ);
        while (!READ_BIT(usart->ISR, USART_ISR_TXFE)) {
        }
    }
    if (direction == MivoHalSerialDirectionRx || direction == MivoHalSerialDirectionTxRx) {
        WRITE_REG(usart->RQR, USART_RQR_RXFRQ);
        while (READ_BIT(usart->ISR, USART_ISR_RXNE_RXFNE)) {
        }
    }
}

}  // extern "C"
