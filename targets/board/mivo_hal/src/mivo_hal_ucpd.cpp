// UCPD1 as a Type-C / Power Delivery sink (see mivo_hal_ucpd.h).
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_ucpd.h>
#include <stm32u5xx.h>

namespace {

const GpioPin kCc1 = {GPIOA, 1U << 15};
const GpioPin kCc2 = {GPIOB, 1U << 15};

// SOP: Sync-1, Sync-1, Sync-1, Sync-2 (K-codes 0x18 and 0x11, first in the low bits).
constexpr uint32_t kOrdSetSop = 0x18U | 0x18U << 5 | 0x18U << 10 | 0x11U << 15;
// Ordered sets the receiver takes: SOP (bit 0) and Hard Reset (bit 3).
constexpr uint32_t kRxOrdSets = (1U << 0) | (1U << 3);
constexpr uint32_t kMessageInterrupts =
    UCPD_IMR_RXORDDETIE | UCPD_IMR_RXMSGENDIE | UCPD_IMR_RXNEIE | UCPD_IMR_TXMSGSENTIE | UCPD_IMR_TXMSGDISCIE |
    UCPD_IMR_TXMSGABTIE | UCPD_IMR_TXUNDIE | UCPD_IMR_HRSTSENTIE;

// The frame in progress in each direction; touched by the interrupt handler
// and, with the message interrupts masked around it, by the thread.
struct Engine {
    uint8_t* rx_buffer;
    uint32_t rx_capacity;
    uint32_t rx_count;
    const uint8_t* tx_buffer;
    uint32_t tx_length;
    uint32_t tx_index;
};
Engine engine;

}  // namespace

extern "C" {

void mivo_hal_ucpd_init(void) {
    mivo_hal_gpio_init_simple(&kCc1, GpioModeAnalog);
    mivo_hal_gpio_init_simple(&kCc2, GpioModeAnalog);
    mivo_hal_bus_enable(MivoHalBusUCPD1);
    mivo_hal_bus_enable(MivoHalBusCRC);
    // Clock /2, transition window 9, interframe gap 14, half-bit divider 13;
    // only writable with the block off.
    UCPD1->CFGR1 = (1U << UCPD_CFGR1_PSC_UCPDCLK_Pos) | (9U << UCPD_CFGR1_TRANSWIN_Pos) |
                   (14U << UCPD_CFGR1_IFRGAP_Pos) | (13U << UCPD_CFGR1_HBITCLKDIV_Pos) |
                   (kRxOrdSets << UCPD_CFGR1_RXORDSETEN_Pos);
    CLEAR_BIT(UCPD1->CR, UCPD_CR_FRSRXEN);
    UCPD1->IMR = UCPD_IMR_TYPECEVT1IE | UCPD_IMR_TYPECEVT2IE | UCPD_IMR_RXHRSTDETIE;
    // The dead-battery pull-downs hand over to the block's own Rd.
    SET_BIT(RCC->AHB3ENR, RCC_AHB3ENR_PWREN);
    SET_BIT(PWR->UCPDR, PWR_UCPDR_UCPD_DBDIS);
    SET_BIT(UCPD1->CFGR1, UCPD_CFGR1_UCPDEN);
    MODIFY_REG(UCPD1->CR, UCPD_CR_ANASUBMODE | UCPD_CR_CCENABLE | UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS,
               UCPD_CR_ANAMODE | UCPD_CR_CCENABLE);
    engine = Engine{};
}

bool mivo_hal_ucpd_wait_typec_event(uint32_t timeout_ms) {
    for (uint32_t waited = 0;; waited++) {
        if (UCPD1->SR & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2)) {
            UCPD1->ICR = UCPD_ICR_TYPECEVT1CF | UCPD_ICR_TYPECEVT2CF;
            return true;
        }
        if (waited >= timeout_ms) return false;
        mivo_delay_ms(1);
    }
}

void mivo_hal_ucpd_get_cc_state(uint8_t* cc1, uint8_t* cc2) {
    uint32_t sr = UCPD1->SR;
    *cc1 = (uint8_t)((sr & UCPD_SR_TYPEC_VSTATE_CC1_Msk) >> UCPD_SR_TYPEC_VSTATE_CC1_Pos);
    *cc2 = (uint8_t)((sr & UCPD_SR_TYPEC_VSTATE_CC2_Msk) >> UCPD_SR_TYPEC_VSTATE_CC2_Pos);
}

void mivo_hal_ucpd_set_detectors(bool enabled) {
    mivo::CriticalSection critical;
    if (enabled)
        CLEAR_BIT(UCPD1->CR, UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
    else
        SET_BIT(UCPD1->CR, UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
}

void mivo_hal_ucpd_select_line(uint8_t line) {
    mivo_check(line == 1 || line == 2);
    mivo::CriticalSection critical;
    if (line == 2)
        SET_BIT(UCPD1->CR, UCPD_CR_PHYCCSEL);
    else
        CLEAR_BIT(UCPD1->CR, UCPD_CR_PHYCCSEL);
}

void mivo_hal_ucpd_rx_enable(bool enabled) {
    mivo::CriticalSection critical;
    if (enabled) {
        UCPD1->ICR = UCPD_ICR_RXORDDETCF | UCPD_ICR_RXMSGENDCF | UCPD_ICR_RXOVRCF;
        SET_BIT(UCPD1->IMR, kMessageInterrupts);
        SET_BIT(UCPD1->CR, UCPD_CR_PHYRXEN);
    } else {
        CLEAR_BIT(UCPD1->CR, UCPD_CR_PHYRXEN);
        CLEAR_BIT(UCPD1->IMR, kMessageInterrupts);
        engine.rx_count = 0;
    }
}

void mivo_hal_ucpd_rx_arm(uint8_t* buffer, uint32_t capacity) {
    mivo::CriticalSection critical;
    engine.rx_buffer = buffer;
    engine.rx_capacity = capacity;
    engine.rx_count = 0;
}

void mivo_hal_ucpd_tx_start(const uint8_t* buffer, uint32_t length) {
    mivo_check(buffer != nullptr && length >= 2);
    mivo::CriticalSection critical;
    engine.tx_buffer = buffer;
    engine.tx_length = length;
    engine.tx_index = 0;
    UCPD1->TX_ORDSETR = kOrdSetSop;
    UCPD1->TX_PAYSZR = length;
    SET_BIT(UCPD1->IMR, UCPD_IMR_TXISIE);
    SET_BIT(UCPD1->CR, UCPD_CR_TXSEND);
}

void mivo_hal_ucpd_send_hard_reset(void) {
    mivo::CriticalSection critical;
    SET_BIT(UCPD1->CR, UCPD_CR_TXHRST);
}

void mivo_hal_ucpd_irq(MivoHalUcpdIrq* out) {
    *out = MivoHalUcpdIrq{};
    uint32_t sr = UCPD1->SR;
    const uint32_t imr = UCPD1->IMR;
    uint32_t clear = 0;
    // A new frame starts counting before its first byte is taken.
    if (sr & UCPD_SR_RXORDDET) {
        clear |= UCPD_ICR_RXORDDETCF;
        out->ordset_detected = true;
        out->ordset = (uint8_t)(UCPD1->RX_ORDSETR & UCPD_RX_ORDSETR_RXORDSET_Msk);
        engine.rx_count = 0;
    }
    // Bytes first: the next one arrives (or is wanted) within 33 us.
    while (sr & imr & (UCPD_SR_RXNE | UCPD_SR_TXIS)) {
        if (sr & UCPD_SR_RXNE) {
            uint8_t byte = (uint8_t)UCPD1->RXDR;
            if (engine.rx_buffer && engine.rx_count < engine.rx_capacity) engine.rx_buffer[engine.rx_count] = byte;
            engine.rx_count++;
        }
        if ((sr & UCPD_SR_TXIS) && (imr & UCPD_IMR_TXISIE)) {
            if (engine.tx_buffer && engine.tx_index < engine.tx_length)
                UCPD1->TXDR = engine.tx_buffer[engine.tx_index++];
            if (engine.tx_index >= engine.tx_length) CLEAR_BIT(UCPD1->IMR, UCPD_IMR_TXISIE);
        }
        sr = UCPD1->SR;
        if (!(UCPD1->IMR & UCPD_IMR_TXISIE)) sr &= ~UCPD_SR_TXIS;
    }
    if (sr & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2)) {
        clear |= UCPD_ICR_TYPECEVT1CF | UCPD_ICR_TYPECEVT2CF;
        out->typec_event = true;
        out->cc1 = (uint8_t)((sr & UCPD_SR_TYPEC_VSTATE_CC1_Msk) >> UCPD_SR_TYPEC_VSTATE_CC1_Pos);
        out->cc2 = (uint8_t)((sr & UCPD_SR_TYPEC_VSTATE_CC2_Msk) >> UCPD_SR_TYPEC_VSTATE_CC2_Pos);
    }
    if (sr & UCPD_SR_RXOVR) clear |= UCPD_ICR_RXOVRCF;
    if (sr & UCPD_SR_RXMSGEND) {
        clear |= UCPD_ICR_RXMSGENDCF;
        out->rx_end = true;
        out->rx_error = (sr & (UCPD_SR_RXERR | UCPD_SR_RXOVR)) != 0;
        out->rx_len = UCPD1->RX_PAYSZR & UCPD_RX_PAYSZR_RXPAYSZ_Msk;
        if (engine.rx_count != out->rx_len) out->rx_error = true;  // a byte went missing
    }
    if (sr & UCPD_SR_RXHRSTDET) {
        clear |= UCPD_ICR_RXHRSTDETCF;
        out->hard_reset_received = true;
    }
    if (sr & UCPD_SR_TXMSGSENT) clear |= UCPD_ICR_TXMSGSENTCF, out->tx_sent = true;
    if (sr & UCPD_SR_TXMSGDISC) clear |= UCPD_ICR_TXMSGDISCCF, out->tx_discarded = true;
    if (sr & UCPD_SR_TXMSGABT) clear |= UCPD_ICR_TXMSGABTCF, out->tx_aborted = true;
    if (sr & UCPD_SR_TXUND) clear |= UCPD_ICR_TXUNDCF, out->tx_underrun = true;
    if (sr & UCPD_SR_HRSTSENT) clear |= UCPD_ICR_HRSTSENTCF, out->hard_reset_sent = true;
    if (out->tx_sent || out->tx_discarded || out->tx_aborted || out->tx_underrun) {
        CLEAR_BIT(UCPD1->IMR, UCPD_IMR_TXISIE);
        engine.tx_buffer = nullptr;
    }
    if (clear) UCPD1->ICR = clear;
}

}  // extern "C"
