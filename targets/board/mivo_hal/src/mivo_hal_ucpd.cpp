// UCPD1 as a Type-C / Power Delivery sink (see mivo_hal_ucpd.h).
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_dma.h>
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
constexpr uint32_t kMessageInterrupts = UCPD_IMR_RXORDDETIE | UCPD_IMR_RXMSGENDIE | UCPD_IMR_TXMSGSENTIE |
                                        UCPD_IMR_TXMSGDISCIE | UCPD_IMR_TXMSGABTIE | UCPD_IMR_TXUNDIE |
                                        UCPD_IMR_HRSTSENTIE;
// GPDMA1 request lines of UCPD1.
constexpr uint32_t kDmaRequestTx = 90;
constexpr uint32_t kDmaRequestRx = 91;
constexpr uint32_t kDmaPriorityHigh = 3U << DMA_CCR_PRIO_Pos;

// The bytes of each frame move by DMA: receive from RXDR into the armed
// buffer, transmit from the message's buffer into TXDR, each as the block
// raises its request. The interrupt handler re-arms the receive channel at
// each ordered set, so every frame starts at the buffer's first byte.
struct Engine {
    uint32_t rx_channel;
    uint32_t tx_channel;
    uint8_t* rx_buffer;
    uint32_t rx_capacity;
};
Engine engine;

// Stops a channel and programs one block: byte wide on both sides, the
// memory side incrementing, paced by the block's request line.
void dma_block(uint32_t channel, uint32_t request, const volatile void* reg, bool to_memory, const void* memory,
               uint32_t length) {
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(channel);
    ch->CCR = DMA_CCR_RESET;
    ch->CFCR = DMA_CFCR_TCF | DMA_CFCR_HTF | DMA_CFCR_DTEF | DMA_CFCR_ULEF | DMA_CFCR_USEF | DMA_CFCR_SUSPF |
               DMA_CFCR_TOF;
    ch->CLLR = 0;
    ch->CTR1 = to_memory ? DMA_CTR1_DINC : DMA_CTR1_SINC;
    ch->CTR2 = (request << DMA_CTR2_REQSEL_Pos) & DMA_CTR2_REQSEL;
    ch->CSAR = to_memory ? (uintptr_t)reg : (uintptr_t)memory;
    ch->CDAR = to_memory ? (uintptr_t)memory : (uintptr_t)reg;
    ch->CBR1 = length & DMA_CBR1_BNDT;
    if (length == 0) return;
    ch->CCR = kDmaPriorityHigh | DMA_CCR_EN;
}

// Bytes the receive channel has written since it was armed.
uint32_t rx_received() {
    const uint32_t left = GPDMA1_Channel(engine.rx_channel)->CBR1 & DMA_CBR1_BNDT;
    return left <= engine.rx_capacity ? engine.rx_capacity - left : 0;
}

void rx_rearm() { dma_block(engine.rx_channel, kDmaRequestRx, &UCPD1->RXDR, true, engine.rx_buffer, engine.rx_capacity); }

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
    // Two channels of our own; every number the allocator gives, 0
    // included, is a real channel, so only its answer tells success.
    engine = Engine{};
    mivo_check(mivo_hal_dma_allocate_gpdma_channel(&engine.rx_channel), "no GPDMA channel for UCPD receive");
    mivo_check(mivo_hal_dma_allocate_gpdma_channel(&engine.tx_channel), "no GPDMA channel for UCPD transmit");
    SET_BIT(UCPD1->CFGR1, UCPD_CFGR1_UCPDEN);
    MODIFY_REG(UCPD1->CR, UCPD_CR_ANASUBMODE | UCPD_CR_CCENABLE | UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS,
               UCPD_CR_ANAMODE | UCPD_CR_CCENABLE);
    SET_BIT(UCPD1->CFGR1, UCPD_CFGR1_RXDMAEN | UCPD_CFGR1_TXDMAEN);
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
        GPDMA1_Channel(engine.rx_channel)->CCR = DMA_CCR_RESET;
    }
}

void mivo_hal_ucpd_rx_arm(uint8_t* buffer, uint32_t capacity) {
    mivo::CriticalSection critical;
    engine.rx_buffer = buffer;
    engine.rx_capacity = buffer ? capacity : 0;
    rx_rearm();
}

void mivo_hal_ucpd_tx_start(const uint8_t* buffer, uint32_t length) {
    mivo_check(buffer != nullptr && length >= 2);
    mivo::CriticalSection critical;
    dma_block(engine.tx_channel, kDmaRequestTx, &UCPD1->TXDR, false, buffer, length);
    UCPD1->TX_ORDSETR = kOrdSetSop;
    UCPD1->TX_PAYSZR = length;
    SET_BIT(UCPD1->CR, UCPD_CR_TXSEND);
}

void mivo_hal_ucpd_send_hard_reset(void) {
    mivo::CriticalSection critical;
    SET_BIT(UCPD1->CR, UCPD_CR_TXHRST);
}

void mivo_hal_ucpd_irq(MivoHalUcpdIrq* out) {
    *out = MivoHalUcpdIrq{};
    const uint32_t sr = UCPD1->SR;
    uint32_t clear = 0;
    // A new frame: its bytes go to the start of the buffer. The first one
    // is on the wire for another byte time (33 us) after the ordered set.
    if (sr & UCPD_SR_RXORDDET) {
        clear |= UCPD_ICR_RXORDDETCF;
        out->ordset_detected = true;
        out->ordset = (uint8_t)(UCPD1->RX_ORDSETR & UCPD_RX_ORDSETR_RXORDSET_Msk);
        rx_rearm();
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
        if (rx_received() != out->rx_len) out->rx_error = true;  // a byte went missing or did not fit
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
        GPDMA1_Channel(engine.tx_channel)->CCR = DMA_CCR_RESET;
    }
    if (clear) UCPD1->ICR = clear;
}

}  // extern "C"
