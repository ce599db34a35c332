// The LED driver link: OCTOSPI1 clocks the encoded stream out on two lines
// (SDI, LE) at 20 MHz, fed by a GPDMA channel; register writes go the same
// way and are waited for; a frame upload is armed here and started by the
// scan's timer interrupt in the last line of a scan cycle.
#include <front_display/front_display_driver.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_dma.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <stm32u5xx.h>
#include <string.h>

#define TAG "FrontDisplayDrv"

namespace {

FrontDisplayDriver led_driver;

// A register write is 40 bytes at 5 MB/s: 8 us. Far more than that means the
// link is dead; waiting on would hang the service for ever.
constexpr uint32_t kRegisterWriteTimeoutMs = 5;
// Ten uploads take about 50 ms; a scan that never arms one must not hold the
// service's thread.
constexpr uint32_t kStartTimeoutMs = 250;
constexpr uint32_t kStartPeriodMs = 5;

constexpr uint32_t kDmaReqOctospi1 = 40;
constexpr uint32_t kOctospiPrescaler = 7;  // 160 MHz / 8 = 20 MHz
constexpr uint32_t kOctospiDeviceSize = 31;

DMA_Channel_TypeDef* stream_channel() { return GPDMA1_Channel(led_driver.dma_channel); }

void set_le(uint8_t* word_bytes, uint32_t clock) {
    // Clock j sits in byte j / 4, pair 3 - j % 4 (most significant first);
    // the odd bit of a pair is LE.
    word_bytes[clock / 4] |= (uint8_t)(1U << (2 * (3 - clock % 4) + 1));
}

void put_word(uint8_t* out, uint16_t data) {
    for (int i = 0; i < 4; i++) {
        const uint32_t nibble = (data >> (12 - 4 * i)) & 0xFU;
        uint8_t b = 0;
        for (int k = 0; k < 4; k++)
            if (nibble & (1U << k)) b |= (uint8_t)(1U << (2 * k));
        out[i] = b;
    }
}

void put_command(uint8_t* word_bytes, uint32_t command) {
    for (uint32_t j = 16 - command; j < 16; j++) set_le(word_bytes, j);
}

void octospi_init(void) {
    mivo_hal_bus_enable(MivoHalBusOCTOSPI1);
    mivo_hal_bus_enable(MivoHalBusOCTOSPIM);
    mivo_hal_gpio_init_ex(&gpio_front_display_sdi_ospi_d0, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn10);
    mivo_hal_gpio_init_ex(&gpio_front_display_le_ospi_d1, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          GpioAltFn10);
    mivo_hal_gpio_init_ex(&gpio_front_display_dclk_ospi_clk, GpioModeAltFunctionPushPull, GpioPullNo,
                          GpioSpeedMedium, GpioAltFn10);
    OCTOSPIM->PCR[0] = OCTOSPIM_PCR_CLKEN | OCTOSPIM_PCR_DQSEN;
    OCTOSPI1->DCR1 = kOctospiDeviceSize << OCTOSPI_DCR1_DEVSIZE_Pos;  // memory type standard (0)
    OCTOSPI1->DCR2 = kOctospiPrescaler << OCTOSPI_DCR2_PRESCALER_Pos;
    OCTOSPI1->CR = OCTOSPI_CR_DMAEN;  // indirect write, FIFO threshold 1
    OCTOSPI1->DLR = 0xFFFFFFFFU;
    OCTOSPI1->CCR = 2U << OCTOSPI_CCR_DMODE_Pos;  // data on two lines only
    OCTOSPI1->CR = OCTOSPI1->CR | OCTOSPI_CR_EN;
}

void octospi_dma_tc_irq(void* context);

void stream_dma_init(void) {
    DMA_Channel_TypeDef* ch = stream_channel();
    ch->CCR = DMA_CCR_RESET;
    ch->CTR1 = DMA_CTR1_SINC | (63U << DMA_CTR1_SBL_1_Pos) | DMA_CTR1_SAP;
    ch->CTR2 = (kDmaReqOctospi1 << DMA_CTR2_REQSEL_Pos) | DMA_CTR2_BREQ;
    ch->CDAR = (uintptr_t)&OCTOSPI1->DR;
    ch->CCR = (3U << DMA_CCR_PRIO_Pos) | DMA_CCR_LAP | DMA_CCR_SUSP;
    mivo_hal_interrupt_set_isr_ex(mivo_hal_dma_get_gpdma_interrupt_id(led_driver.dma_channel),
                                  MivoHalInterruptPriorityHighest, octospi_dma_tc_irq, &led_driver);
}

// Points the stream channel at a buffer; the channel is started by the
// caller (at once for register writes, by the scan for frames).
void stream_prepare(const uint8_t* data, uint32_t size, bool interrupt) {
    DMA_Channel_TypeDef* ch = stream_channel();
    ch->CFCR = DMA_CFCR_TCF | DMA_CFCR_HTF | DMA_CFCR_DTEF | DMA_CFCR_ULEF | DMA_CFCR_USEF | DMA_CFCR_TOF;
    ch->CCR = DMA_CCR_RESET;
    ch->CSAR = (uintptr_t)data;
    ch->CDAR = (uintptr_t)&OCTOSPI1->DR;
    ch->CBR1 = size;
    ch->CCR = (3U << DMA_CCR_PRIO_Pos) | DMA_CCR_LAP | (interrupt ? DMA_CCR_TCIE : 0U);
}

bool write_register(LedDriverCommand command, const uint16_t values[3]) {
    uint8_t* buf = led_driver.spi_buf;
    memset(buf, 0, FRONT_DISPLAY_REGISTER_WRITE_SIZE);
    put_command(buf, LedDriverCmdPreactive);
    for (int chip = 0; chip < 3; chip++)
        for (int k = 0; k < 3; k++) put_word(buf + 4 + 12 * chip + 4 * k, values[2 - k]);
    put_command(buf + FRONT_DISPLAY_REGISTER_WRITE_SIZE - 4, command);
    stream_prepare(buf, FRONT_DISPLAY_REGISTER_WRITE_SIZE, false);
    DMA_Channel_TypeDef* ch = stream_channel();
    ch->CCR = ch->CCR | DMA_CCR_EN;
    const uint32_t start = mivo_get_tick();
    while (!(ch->CSR & DMA_CSR_TCF)) {
        if (ch->CSR & (DMA_CSR_DTEF | DMA_CSR_ULEF | DMA_CSR_USEF)) {
            mivo_log_print_format(MivoLogLevelError, TAG, "Register %d: DMA error", (int)command);
            return false;
        }
        if (mivo_get_tick() - start > kRegisterWriteTimeoutMs) {
            ch->CCR = DMA_CCR_RESET;
            mivo_log_print_format(MivoLogLevelError, TAG, "Register %d: write timed out", (int)command);
            return false;
        }
    }
    ch->CFCR = DMA_CFCR_TCF;
    // The channel is done when the last byte is in the FIFO; the chips take
    // the command when the clock stops after it, so the write is complete
    // only once the link is idle.
    while (OCTOSPI1->SR & OCTOSPI_SR_BUSY) {
        if (mivo_get_tick() - start > kRegisterWriteTimeoutMs) {
            mivo_log_print_format(MivoLogLevelError, TAG, "Register %d: link still busy", (int)command);
            return false;
        }
    }
    return true;
}

void octospi_dma_tc_irq(void* context) {
    FrontDisplayDriver* driver = (FrontDisplayDriver*)context;
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(driver->dma_channel);
    if (!(ch->CCR & DMA_CCR_TCIE) || !(ch->CSR & DMA_CSR_TCF)) return;
    ch->CFCR = DMA_CFCR_TCF;
    ch->CCR = ch->CCR & ~DMA_CCR_TCIE;
    driver->upload_running = false;
    if (driver->refresh_count < FRONT_DISPLAY_START_REFRESHES) {
        driver->refresh_count = driver->refresh_count + 1;
    } else if (driver->refresh_count == FRONT_DISPLAY_START_REFRESHES) {
        front_display_scan_output_enable(true);
        driver->refresh_count = driver->refresh_count + 1;
    } else if (driver->load_done_callback) {
        driver->load_done_callback(driver->callback_context);
    }
}

bool send_buffer(void) {
    if (!led_driver.dma_allocated) return false;
    if (led_driver.upload_running) return false;
    led_driver.upload_running = true;
    stream_prepare(led_driver.spi_buf, FRONT_DISPLAY_STREAM_SIZE, true);
    front_display_scan_data_sync_enable();
    return true;
}

struct RegisterInit {
    LedDriverCommand command;
    uint16_t values[3];
};
const RegisterInit kRegisters[] = {
    {LedDriverCmdWriteCfg1, {0x1730, 0x1730, 0x1730}},
    {LedDriverCmdWriteCfg2, {0x7FFF, 0x73FF, 0x5FFF}},
    {LedDriverCmdWriteCfg3, {0x41F7, 0x41F7, 0x41F7}},
    {LedDriverCmdWriteCfg4, {0x4001, 0x4001, 0x4001}},
    {LedDriverCmdEnOp, {0, 0, 0}},
};

}  // namespace

extern "C" {

bool front_display_driver_init(uint8_t brightness) {
    memset(&led_driver, 0, sizeof(led_driver));
    front_display_index_lut_generate(led_driver.index_lut);
    front_display_gamma_lut_generate(led_driver.gamma_lut, brightness, FRONT_DISPLAY_GAMMA);
    if (!mivo_hal_dma_allocate_gpdma_channel(&led_driver.dma_channel)) {
        mivo_log_print_format(MivoLogLevelError, TAG, "No free DMA channel for the stream");
        return false;
    }
    led_driver.dma_allocated = true;
    octospi_init();
    stream_dma_init();
    for (const RegisterInit& reg : kRegisters) {
        if (!write_register(reg.command, reg.values)) return false;
    }
    return true;
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    led_driver.callback_context = context;
    led_driver.load_done_callback = callback;
}

bool front_display_driver_start(void) {
    memset(led_driver.spi_buf, 0, sizeof(led_driver.spi_buf));
    for (uint32_t q = 0; q < FRONT_DISPLAY_GROUPS; q++) led_driver.spi_buf[q * 36 + 35] = 0x02;
    const uint32_t start = mivo_get_tick();
    while (led_driver.refresh_count < FRONT_DISPLAY_START_REFRESHES) {
        if (!led_driver.dma_allocated || mivo_get_tick() - start >= kStartTimeoutMs) {
            mivo_log_print_format(MivoLogLevelError, TAG, "Start-up: %lu of %d refreshes after %lu ms",
                                  (unsigned long)led_driver.refresh_count, FRONT_DISPLAY_START_REFRESHES,
                                  (unsigned long)(mivo_get_tick() - start));
            return false;
        }
        mivo_delay_ms(kStartPeriodMs);
        // Only one upload at a time: restarting the channel under a running
        // one would cut it short and leave the chips with half a frame.
        if (!led_driver.upload_running) send_buffer();
    }
    return true;
}

bool front_display_driver_send_frame(const uint8_t* frame) {
    mivo_check(frame != nullptr);
    if (!led_driver.dma_allocated) return false;
    if (led_driver.upload_running) {
        mivo_log_print_format(MivoLogLevelWarn, TAG, "Frame refused: an upload is running");
        return false;
    }
    front_display_encode_frame(led_driver.spi_buf, frame, led_driver.gamma_lut, led_driver.index_lut);
    return send_buffer();
}

void front_display_driver_set_brightness(uint8_t percent) {
    front_display_gamma_lut_generate(led_driver.gamma_lut, percent, FRONT_DISPLAY_GAMMA);
}

void front_display_driver_deinit(void) {
    if (led_driver.dma_allocated) {
        stream_channel()->CCR = DMA_CCR_RESET;
        mivo_hal_dma_free_gpdma_channel(led_driver.dma_channel);
        led_driver.dma_allocated = false;
        OCTOSPI1->CR = OCTOSPI1->CR & ~OCTOSPI_CR_EN;
        mivo_hal_bus_reset(MivoHalBusOCTOSPI1);
        mivo_hal_bus_disable(MivoHalBusOCTOSPI1);
        mivo_hal_bus_reset(MivoHalBusOCTOSPIM);
        mivo_hal_bus_disable(MivoHalBusOCTOSPIM);
        mivo_hal_gpio_init_simple(&gpio_front_display_sdi_ospi_d0, GpioModeInput);
        mivo_hal_gpio_init_simple(&gpio_front_display_le_ospi_d1, GpioModeInput);
        mivo_hal_gpio_init_simple(&gpio_front_display_dclk_ospi_clk, GpioModeInput);
    }
    led_driver.upload_running = false;
}

void front_display_driver_send_buf_start(void) {
    if (!led_driver.dma_allocated) return;
    DMA_Channel_TypeDef* ch = stream_channel();
    ch->CCR = ch->CCR | DMA_CCR_EN;
}

bool front_display_driver_needs_vsync(void) { return led_driver.vsync_count < FRONT_DISPLAY_START_REFRESHES; }

void front_display_driver_send_vsync(void) {
    // One byte straight into the data register: four clocks, SDI low, LE
    // high during the first three.
    OCTOSPI1->DR8 = 0xA8;
    led_driver.vsync_count = led_driver.vsync_count + 1;
}

const FrontDisplayDriver* front_display_driver_instance(void) { return &led_driver; }

}  // extern "C"
