// SAI1 block A as an I2S master for the amplifier. The kernel clock is PLL1 P
// at 160 MHz and the bit clock comes straight from it (no master clock, the
// NS4168 needs none): frame rate = 160 MHz / MCKDIV / 64 bits per frame. The
// 6-bit divider cannot hit 44.1 kHz exactly; the nearest rate is logged with
// its error so a listener knows the pitch offset.
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_clock.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_sai.h>

#include "hal_common.h"

#define TAG "MivoHalSai"

namespace {

constexpr uint32_t kSampleRate = 44100;
constexpr uint32_t kFrameBits = 64;  // two 32-bit slots
constexpr uint32_t kMaxDivider = 63;
// A running block stops at the end of its frame: far below this.
constexpr uint32_t kStopTimeoutUs = 10000;

SAI_Block_TypeDef* block(void) {
    return SAI1_Block_A;
}

bool stop_block(void) {
    CLEAR_BIT(block()->CR1, SAI_xCR1_SAIEN);
    const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(kStopTimeoutUs);
    while (READ_BIT(block()->CR1, SAI_xCR1_SAIEN)) {
        if (mivo_hal_cortex_timer_is_expired(timer)) return false;
    }
    return true;
}

// The divider whose frame rate is nearest to the sample rate.
uint32_t choose_divider(uint32_t kernel_hz) {
    uint32_t best = 1;
    uint64_t best_error = UINT64_MAX;
    for (uint32_t div = 1; div <= kMaxDivider; div++) {
        const uint64_t rate_x64 = (uint64_t)kernel_hz * 64 / ((uint64_t)div * kFrameBits);
        const uint64_t want_x64 = (uint64_t)kSampleRate * 64;
        const uint64_t error = rate_x64 > want_x64 ? rate_x64 - want_x64 : want_x64 - rate_x64;
        if (error < best_error) best = div, best_error = error;
    }
    return best;
}

}  // namespace

extern "C" {

void mivo_hal_sai_init(void) {
    MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL, RCC_CCIPR2_SAI1SEL_1);  // PLL1 P
    if (!mivo_hal_bus_is_enabled(MivoHalBusSAI1)) mivo_hal_bus_enable(MivoHalBusSAI1);
    const uint32_t kernel_hz = mivo_hal_clock_get_freq(MivoHalClockHwSAI1);

    if (!stop_block()) {
        MIVO_LOG_E(TAG, "SAI1 block A does not stop");
        return;
    }

    const uint32_t divider = choose_divider(kernel_hz);
    const uint32_t rate_mhz = (uint32_t)((uint64_t)kernel_hz * 1000 / (divider * kFrameBits));
    const int32_t error_ppm =
        (int32_t)(((int64_t)rate_mhz - (int64_t)kSampleRate * 1000) * 1000 / ((int64_t)kSampleRate));

    // Master transmitter, free protocol shaped as I2S: 16-bit data in 32-bit
    // slots, MSB first, data on the falling edge, frame sync one bit early,
    // low for the left slot and half a frame long.
    WRITE_REG(block()->CR1, (0U << SAI_xCR1_MODE_Pos) | (0U << SAI_xCR1_PRTCFG_Pos) | (4U << SAI_xCR1_DS_Pos) |
                                SAI_xCR1_CKSTR | SAI_xCR1_NOMCK | (divider << SAI_xCR1_MCKDIV_Pos));
    WRITE_REG(block()->CR2, SAI_xCR2_FFLUSH | (1U << SAI_xCR2_FTH_Pos));
    WRITE_REG(block()->FRCR, ((kFrameBits - 1) << SAI_xFRCR_FRL_Pos) |
                                 ((kFrameBits / 2 - 1) << SAI_xFRCR_FSALL_Pos) | SAI_xFRCR_FSDEF |
                                 SAI_xFRCR_FSOFF);
    WRITE_REG(block()->SLOTR, (2U << SAI_xSLOTR_SLOTSZ_Pos) | (1U << SAI_xSLOTR_NBSLOT_Pos) |
                                  (3U << SAI_xSLOTR_SLOTEN_Pos));

    mivo_hal_gpio_init_ex(&gpio_i2s_sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn13);
    mivo_hal_gpio_init_ex(&gpio_i2s_fs, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn13);
    mivo_hal_gpio_init_ex(&gpio_i2s_sd, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn13);

    MIVO_LOG_I(TAG, "Divider %lu for %lu Hz: %lu.%03lu Hz, error %ld ppm", (unsigned long)divider,
               (unsigned long)kSampleRate, (unsigned long)(rate_mhz / 1000), (unsigned long)(rate_mhz % 1000),
               (long)error_ppm);
}

}  // extern "C"
