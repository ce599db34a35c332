// The scan: TIM5 paces 24 lines of 18 us; each line its trigger output makes
// the scan DMA move one table byte to SPI2 (into the '595 chain, latched by
// TIM5 channel 2 at the end of the line) and starts a burst of 138 grayscale
// clocks on TIM8. Nothing here needs the processor except the synchronisation
// of an upload with the last line of a cycle.
#include <front_display/front_display_driver.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_dma.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <stm32u5xx.h>
#include <string.h>

#define TAG "FrontDisplayScan"

namespace {

// The single scan state; front_display_scan_init zeroes it, scan_order_table is the DMA's source
// with one byte per line, and dma_link_node is the descriptor the channel reloads itself from.
FrontDisplayScan led_scan;

// Byte shifted into the '595 chain for every line while output is disabled, and the first byte
// SPI2 sends after init.
constexpr uint8_t kAllLinesOff = 0x20;
constexpr uint32_t kDmaReqSpi2Tx = 9;
constexpr uint32_t kDmaTrigTim5Trgo = 46;
// TIM5: 160 MHz / 16 = 10 MHz; 180 ticks a line.
constexpr uint32_t kTim5Prescaler = 16, kTim5Period = 180, kTim5SyncTick = 170, kTim5LatchTick = 176;
// TIM8: 160 MHz / 10 = 16 MHz, two ticks a pulse (8 MHz), 138 pulses a line.
constexpr uint32_t kTim8Prescaler = 10, kTim8Period = 2, kTim8Pulses = 138;
constexpr uint32_t kTim8TriggerItr4 = 4;
// Slave mode 6 is trigger mode: the selected trigger sets CEN, and with OPM the timer then stops
// by itself.
constexpr uint32_t kSmsTrigger = 6;

DMA_Channel_TypeDef* scan_channel() { return GPDMA1_Channel(led_scan.dma_channel); }

// Fires when the DMA has moved the last table byte of a pass; the TCIE test lets it ignore
// completions while unarmed.
void scan_dma_tc_irq(void*) {
    DMA_Channel_TypeDef* ch = scan_channel();
    if (!(ch->CCR & DMA_CCR_TCIE) || !(ch->CSR & DMA_CSR_TCF)) return;
    ch->CFCR = DMA_CFCR_TCF;
    // Clearing TCIE makes each front_display_scan_data_sync_enable good for exactly one
    // completion.
    ch->CCR = ch->CCR & ~DMA_CCR_TCIE;
    // Writing ~CC1IF clears only that flag, since the other status bits are unchanged when written
    // with 1; clearing it before enabling CC1IE keeps a stale compare from firing at once.
    TIM5->SR = ~TIM_SR_CC1IF;
    TIM5->DIER = TIM5->DIER | TIM_DIER_CC1IE;
}

void tim5_init(void) {
    mivo_hal_bus_enable(MivoHalBusTIM5);
    TIM5->PSC = kTim5Prescaler - 1;
    TIM5->ARR = kTim5Period - 1;
    TIM5->CR1 = TIM_CR1_ARPE;
    TIM5->CR2 = 2U << TIM_CR2_MMS_Pos;  // update event as trigger output
    // OC2 is PWM mode 1 with inverted polarity (CC2P): low while CNT < 176 and high for ticks 176
    // to 179. OC1 has no output enabled and serves only the compare interrupt.
    TIM5->CCMR1 = (3U << TIM_CCMR1_OC1M_Pos) | (6U << TIM_CCMR1_OC2M_Pos) | TIM_CCMR1_OC2PE;
    TIM5->CCR1 = kTim5SyncTick;
    TIM5->CCR2 = kTim5LatchTick;
    TIM5->CCER = TIM_CCER_CC1P | TIM_CCER_CC2E | TIM_CCER_CC2P;
    // UG loads the buffered prescaler and period; it also sets UIF, which the next line clears.
    // The counter starts only in front_display_scan_start.
    TIM5->EGR = TIM_EGR_UG;
    TIM5->SR = 0;
    TIM5->DIER = 0;
    mivo_hal_gpio_init_ex(&gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn2);
    NVIC_SetPriority(TIM5_IRQn, 0);
    NVIC_ClearPendingIRQ(TIM5_IRQn);
    NVIC_EnableIRQ(TIM5_IRQn);
}

void tim8_init(void) {
    mivo_hal_bus_enable(MivoHalBusTIM8);
    TIM8->PSC = kTim8Prescaler - 1;
    TIM8->ARR = kTim8Period - 1;
    // In one-pulse mode the counter stops at the update after RCR + 1 periods: 137 + 1 = 138
    // pulses per trigger.
    TIM8->RCR = kTim8Pulses - 1;
    TIM8->CR1 = TIM_CR1_OPM;
    TIM8->SMCR = (kTim8TriggerItr4 << TIM_SMCR_TS_Pos) | (kSmsTrigger << TIM_SMCR_SMS_Pos);
    TIM8->CCMR2 = (6U << TIM_CCMR2_OC4M_Pos) | TIM_CCMR2_OC4PE;
    TIM8->CCR4 = 1;
    TIM8->CCER = TIM_CCER_CC4NE | TIM_CCER_CC4NP;
    TIM8->EGR = TIM_EGR_UG;
    TIM8->SR = 0;
    // TIM8's outputs drive no pin until MOE is set.
    TIM8->BDTR = TIM_BDTR_MOE;
    mivo_hal_gpio_init_ex(&gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn3);
}

void spi2_init(void) {
    MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_SPI2SEL, RCC_CCIPR1_SPI2SEL_0);  // system clock
    mivo_hal_bus_enable(MivoHalBusSPI2);
    mivo_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn5);
    mivo_hal_gpio_init_ex(&gpio_front_display_scan_sdi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn3);
    SPI2->CFG1 = (2U << SPI_CFG1_MBR_Pos) | (7U << SPI_CFG1_DSIZE_Pos) | SPI_CFG1_TXDMAEN;  // /8, 8 bits
    SPI2->CFG2 = SPI_CFG2_MASTER | SPI_CFG2_SSM | (1U << SPI_CFG2_COMM_Pos);                // transmit only
    // SSI is set first so the software slave select reads inactive when SPE turns on in master
    // mode; CSTART is written only after SPE is already set.
    SPI2->CR1 = SPI_CR1_SSI;
    SPI2->CR1 = SPI_CR1_SSI | SPI_CR1_SPE;
    SPI2->CR1 = SPI_CR1_SSI | SPI_CR1_SPE | SPI_CR1_CSTART;
    // The byte-wide register queues a single 8-bit frame.
    SPI2->TXDR8 = kAllLinesOff;
}

void scan_dma_init(void) {
    // The link points back at the node itself and updates every register, so after each 24-byte
    // block the channel reloads the same setup and runs without end.
    const uint32_t link = DMA_CLLR_UT1 | DMA_CLLR_UT2 | DMA_CLLR_UB1 | DMA_CLLR_USA | DMA_CLLR_UDA | DMA_CLLR_ULL |
                          ((uint32_t)(uintptr_t)led_scan.dma_link_node & DMA_CLLR_LA_Msk);
    uint32_t* node = led_scan.dma_link_node;
    node[0] = DMA_CTR1_SINC;  // bytes in, bytes out
    // TRIGM 3 moves one byte per rising edge of the TIM5 trigger output, not the whole block.
    node[1] = (kDmaReqSpi2Tx << DMA_CTR2_REQSEL_Pos) | (3U << DMA_CTR2_TRIGM_Pos) |
              (kDmaTrigTim5Trgo << DMA_CTR2_TRIGSEL_Pos) | (1U << DMA_CTR2_TRIGPOL_Pos);
    node[2] = FRONT_DISPLAY_SCAN_LINES;
    node[3] = (uint32_t)(uintptr_t)led_scan.scan_order_table;
    node[4] = (uint32_t)(uintptr_t)&SPI2->TXDR;
    node[5] = link;
    DMA_Channel_TypeDef* ch = scan_channel();
    ch->CCR = DMA_CCR_RESET;
    // CLBAR holds the node's upper 16 address bits and CLLR the lower 16, masked above.
    ch->CLBAR = (uintptr_t)led_scan.dma_link_node & ~(uintptr_t)0xFFFF;
    // With a zero block count, enabling the channel first loads its configuration from the node.
    ch->CBR1 = 0;
    ch->CLLR = link;
    mivo_hal_interrupt_set_isr_ex(mivo_hal_dma_get_gpdma_interrupt_id(led_scan.dma_channel),
                                  MivoHalInterruptPriorityDoriViro, scan_dma_tc_irq, nullptr);
    // This write also leaves TCIE clear, so there is no completion interrupt until a sync is
    // armed.
    ch->CCR = (3U << DMA_CCR_PRIO_Pos) | DMA_CCR_EN;
}

}  // namespace

// Copied into the table when output is enabled; entry i is shifted out at the start of line i and
// latched at its end.
const uint8_t front_display_scan_pattern[FRONT_DISPLAY_SCAN_LINES] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

extern "C" {

// Tick 170 of the line after an armed scan pass: the Vsync (first ten
// uploads only) and the stream start.
void TIM5_IRQHandler(void) {
    const uint32_t sr = TIM5->SR;
    if (!(TIM5->DIER & TIM_DIER_CC1IE) || !(sr & TIM_SR_CC1IF)) {
        // Writing ~sr clears exactly the flags that were read, so a flag raised since then
        // survives.
        TIM5->SR = ~sr;
        return;
    }
    TIM5->SR = ~TIM_SR_CC1IF;
    if (front_display_driver_needs_vsync()) front_display_driver_send_vsync();
    front_display_driver_send_buf_start();
    // CC1IE is cleared so a single armed pass starts a single upload.
    TIM5->DIER = TIM5->DIER & ~TIM_DIER_CC1IE;
}

bool front_display_scan_init(void) {
    memset(&led_scan, 0, sizeof(led_scan));
    memset(led_scan.scan_order_table, kAllLinesOff, sizeof(led_scan.scan_order_table));
    // On failure nothing has been configured yet, and dma_allocated stays false, which makes the
    // sync and deinit calls skip the channel.
    if (!mivo_hal_dma_allocate_gpdma_channel(&led_scan.dma_channel)) {
        mivo_log_print_format(MivoLogLevelError, TAG, "No free DMA channel for the scan");
        return false;
    }
    led_scan.dma_allocated = true;
    tim5_init();
    tim8_init();
    spi2_init();
    scan_dma_init();
    return true;
}

// Only TIM5 is started; the DMA, SPI2 and TIM8 all run from its per-line trigger.
void front_display_scan_start(void) { TIM5->CR1 = TIM5->CR1 | TIM_CR1_CEN; }

// The DMA reads the table on its own, so a change takes effect from the next line's byte, possibly
// partway through a pass.
void front_display_scan_output_enable(bool enable) {
    if (enable)
        memcpy(led_scan.scan_order_table, front_display_scan_pattern, sizeof(led_scan.scan_order_table));
    else
        memset(led_scan.scan_order_table, kAllLinesOff, sizeof(led_scan.scan_order_table));
}

void front_display_scan_data_sync_enable(void) {
    if (!led_scan.dma_allocated) return;
    DMA_Channel_TypeDef* ch = scan_channel();
    // A stale completion flag is cleared first, so only the next finished pass counts.
    ch->CFCR = DMA_CFCR_TCF;
    ch->CCR = ch->CCR | DMA_CCR_TCIE;
}

// The DMA is reset before the peripherals it feeds, and TIM5's interrupt is disabled before TIM5
// is reset; the barriers make the register writes complete before returning.
void front_display_scan_deinit(void) {
    if (led_scan.dma_allocated) {
        scan_channel()->CCR = DMA_CCR_RESET;
        mivo_hal_dma_free_gpdma_channel(led_scan.dma_channel);
        led_scan.dma_allocated = false;
    }
    SPI2->CR1 = 0;
    mivo_hal_bus_reset(MivoHalBusSPI2);
    mivo_hal_bus_disable(MivoHalBusSPI2);
    mivo_hal_gpio_init_simple(&gpio_front_display_scan_clk, GpioModeInput);
    mivo_hal_gpio_init_simple(&gpio_front_display_scan_sdi, GpioModeInput);
    mivo_hal_bus_reset(MivoHalBusTIM8);
    mivo_hal_bus_disable(MivoHalBusTIM8);
    mivo_hal_gpio_init_simple(&gpio_front_display_gclk, GpioModeInput);
    NVIC_DisableIRQ(TIM5_IRQn);
    mivo_hal_bus_reset(MivoHalBusTIM5);
    mivo_hal_bus_disable(MivoHalBusTIM5);
    mivo_hal_gpio_init_simple(&gpio_front_display_scan_latch, GpioModeInput);
    __DSB();
    __ISB();
}

const FrontDisplayScan* front_display_scan_instance(void) { return &led_scan; }

}  // extern "C"
