// The firmware's system file: SystemInit, the first firmware code after reset
// on the chip and on the virtual board alike (the reset entry of either calls
// it).
#include <stm32u5xx.h>

extern "C" {

void SystemInit(void) {
    // Full access to the floating-point coprocessor (CP10, CP11).
    SCB->CPACR |= (3UL << 20) | (3UL << 22);

    // Clock tree to its power-on state: MSI on and selected, prescalers 1,
    // everything else off, no clock interrupts.
    RCC->CR = RCC_CR_MSISON;  // HSI, HSE, its bypass and PLL1 off with it
    RCC->CFGR1 = 0;
    RCC->CFGR2 = 0;
    RCC->CFGR3 = 0;
    RCC->PLL1CFGR = 0;
    RCC->CIER = 0;

    // The image runs from the start of SRAM, vector table first.
    SCB->VTOR = SRAM1_BASE;
}
}
