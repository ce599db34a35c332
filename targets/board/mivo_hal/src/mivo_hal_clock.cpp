// Clock tree bring-up: HSE 16 MHz -> PLL1 (M 1, N 10, R 1) -> 160 MHz system
// clock, with the P output feeding SDMMC and SAI1 at the same rate.
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_clock.h>
#include <mivo_hal/mivo_hal_cortex.h>

#include "hal_common.h"

#define TAG "MivoHalClock"

// The core clock in Hz, kept current by the clock code (4 MHz MSI at reset).
extern "C" {
uint32_t SystemCoreClock = 4000000U;
}

namespace {

constexpr uint32_t kClockEarlyHz = 4000000;
constexpr uint32_t kClockHz = 160000000;
constexpr uint32_t kTickHz = 1000;
constexpr uint32_t kFlashLatency4ws = 4U << FLASH_ACR_LATENCY_Pos;

// PLL1 input 16 MHz (range 8..16 MHz), M 1, N 10, P 1, Q 1, R 1. The EPOD
// booster takes the same 16 MHz undivided (PLL1MBOOST 0), inside its 4-16 MHz.
constexpr uint32_t kPll1CfgrMask = RCC_PLL1CFGR_PLL1SRC | RCC_PLL1CFGR_PLL1RGE | RCC_PLL1CFGR_PLL1M |
                                   RCC_PLL1CFGR_PLL1MBOOST | RCC_PLL1CFGR_PLL1PEN | RCC_PLL1CFGR_PLL1REN;
constexpr uint32_t kPll1Cfgr = RCC_PLL1CFGR_PLL1SRC_0 | RCC_PLL1CFGR_PLL1SRC_1 | RCC_PLL1CFGR_PLL1RGE_0 |
                               (0U << RCC_PLL1CFGR_PLL1M_Pos) | RCC_PLL1CFGR_PLL1PEN | RCC_PLL1CFGR_PLL1REN;
constexpr uint32_t kPll1Divr = ((10U - 1U) << RCC_PLL1DIVR_PLL1N_Pos) | ((1U - 1U) << RCC_PLL1DIVR_PLL1P_Pos) |
                               ((1U - 1U) << RCC_PLL1DIVR_PLL1Q_Pos) | ((1U - 1U) << RCC_PLL1DIVR_PLL1R_Pos);
constexpr uint32_t kPll1DivrMask =
    RCC_PLL1DIVR_PLL1N | RCC_PLL1DIVR_PLL1P | RCC_PLL1DIVR_PLL1Q | RCC_PLL1DIVR_PLL1R;

void systick_start(void) {
    WRITE_REG(SysTick->LOAD, SystemCoreClock / kTickHz - 1U);
    WRITE_REG(SysTick->VAL, 0);
    WRITE_REG(SysTick->CTRL, SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk);
}

void check_pll1_configuration(void) {
    mivo_check(READ_BIT(RCC->CR, RCC_CR_PLL1RDY));
    mivo_check(READ_BIT(RCC->PLL1CFGR, kPll1CfgrMask) == kPll1Cfgr);
    mivo_check(READ_BIT(RCC->PLL1DIVR, kPll1DivrMask) == kPll1Divr);
}

}  // namespace

extern "C" {

void mivo_hal_clock_init_early(void) {
    SystemCoreClock = kClockEarlyHz;
    systick_start();
}

void mivo_hal_clock_deinit_early(void) {
}

void mivo_hal_clock_init(void) {
    CLEAR_BIT(SysTick->CTRL, SysTick_CTRL_TICKINT_Msk);
    if (!mivo_hal_bus_is_enabled(MivoHalBusSYSCFG)) mivo_hal_bus_enable(MivoHalBusSYSCFG);

    MODIFY_REG(FLASH->ACR, FLASH_ACR_LATENCY, kFlashLatency4ws);
    while (READ_BIT(FLASH->ACR, FLASH_ACR_LATENCY) != kFlashLatency4ws) {
    }
    SET_BIT(RCC->AHB3ENR, RCC_AHB3ENR_PWREN);
    MODIFY_REG(PWR->VOSR, PWR_VOSR_VOS, PWR_VOSR_VOS_0 | PWR_VOSR_VOS_1);
    while (!READ_BIT(PWR->VOSR, PWR_VOSR_VOSRDY)) {
    }

    SET_BIT(RCC->CR, RCC_CR_HSEON);
    while (!READ_BIT(RCC->CR, RCC_CR_HSERDY)) {
    }

    MODIFY_REG(RCC->BDCR, RCC_BDCR_LSEDRV, 0);
    SET_BIT(RCC->BDCR, RCC_BDCR_LSEON | RCC_BDCR_LSESYSEN);
    while (!READ_BIT(RCC->BDCR, RCC_BDCR_LSERDY)) {
    }

    MODIFY_REG(RCC->PLL1CFGR, kPll1CfgrMask, kPll1Cfgr);
    MODIFY_REG(RCC->PLL1DIVR, kPll1DivrMask, kPll1Divr);
    // Range 1 above 50 MHz needs the EPOD booster, which runs from PLL1's
    // source: enable it once that source is chosen and wait until it is ready.
    SET_BIT(PWR->VOSR, PWR_VOSR_BOOSTEN);
    while (!READ_BIT(PWR->VOSR, PWR_VOSR_BOOSTRDY)) {
    }
    SET_BIT(RCC->CR, RCC_CR_PLL1ON);
    while (!READ_BIT(RCC->CR, RCC_CR_PLL1RDY)) {
    }

    MODIFY_REG(RCC->CFGR1, RCC_CFGR1_SW, RCC_CFGR1_SW_0 | RCC_CFGR1_SW_1);
    while (READ_BIT(RCC->CFGR1, RCC_CFGR1_SWS) != (RCC_CFGR1_SWS_0 | RCC_CFGR1_SWS_1)) {
    }
    mivo_hal_cortex_delay_us(10);
    MODIFY_REG(RCC->CFGR2, RCC_CFGR2_HPRE | RCC_CFGR2_PPRE1 | RCC_CFGR2_PPRE2, 0);
    MODIFY_REG(RCC->CFGR3, RCC_CFGR3_PPRE3, 0);

    SystemCoreClock = kClockHz;
    systick_start();

    SET_BIT(RCC->CR, RCC_CR_HSION);
    while (!READ_BIT(RCC->CR, RCC_CR_HSIRDY)) {
    }
    SET_BIT(RCC->CR, RCC_CR_MSIKON);
    while (!READ_BIT(RCC->CR, RCC_CR_MSIKRDY)) {
    }

    MIVO_LOG_I(TAG, "Init OK");
}

uint32_t mivo_hal_clock_get_freq(MivoHalClockHw hw) {
    switch (hw) {
    case MivoHalClockHwSdMmc12:
        mivo_check(READ_BIT(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL) == RCC_CCIPR2_SDMMCSEL);
        check_pll1_configuration();
        return kClockHz;
    case MivoHalClockHwSAI1:
        mivo_check(READ_BIT(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL) == RCC_CCIPR2_SAI1SEL_1);
        check_pll1_configuration();
        return kClockHz;
    }
    mivo_crash("Unknown hardware");
}

}  // extern "C"
