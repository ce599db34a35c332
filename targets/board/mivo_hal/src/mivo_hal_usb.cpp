// High-speed USB PHY power and clock.
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_usb.h>

#include "hal_common.h"

namespace {
// SYSCFG_OTGHSPHYCR.CLKSEL code for a 16 MHz reference.
constexpr uint32_t kPhyClockSel16MHz = 0x3U << SYSCFG_OTGHSPHYCR_CLKSEL_Pos;
}  // namespace

extern "C" {

void mivo_hal_usb_init(void) {
    // The reference is the 16 MHz crystal, which the clock init started.
    mivo_check(READ_BIT(RCC->CR, RCC_CR_HSERDY));
    mivo_check(mivo_hal_bus_is_enabled(MivoHalBusSYSCFG));

    // VDDUSB is valid on this board: remove the isolation, then power the PHY
    // and its booster (which needs voltage range 1 or 2, set by the clock init).
    SET_BIT(PWR->SVMCR, PWR_SVMCR_USV);
    SET_BIT(PWR->VOSR, PWR_VOSR_USBPWREN | PWR_VOSR_USBBOOSTEN);
    while (!READ_BIT(PWR->VOSR, PWR_VOSR_USBBOOSTRDY)) {
    }

    MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_OTGHSSEL, 0);  // HSE
    MODIFY_REG(SYSCFG->OTGHSPHYCR, SYSCFG_OTGHSPHYCR_CLKSEL, kPhyClockSel16MHz);
    SET_BIT(SYSCFG->OTGHSPHYCR, SYSCFG_OTGHSPHYCR_EN);
    if (!mivo_hal_bus_is_enabled(MivoHalBusOTGHSPHY)) mivo_hal_bus_enable(MivoHalBusOTGHSPHY);
    if (!mivo_hal_bus_is_enabled(MivoHalBusOTG)) mivo_hal_bus_enable(MivoHalBusOTG);

    mivo_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, GpioAltFn10);
    mivo_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedVeryHigh, GpioAltFn10);
}

}  // extern "C"
