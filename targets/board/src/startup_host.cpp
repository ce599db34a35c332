// The reset entry of the virtual board.
//
// On the chip this is the first code after the vector table: it loads the main
// stack pointer, calls SystemInit, copies the initialised data from flash,
// zeroes the rest and runs main. On the virtual board the machine runner calls
// it on the CPU at power-on; the host thread's own stack serves as the main
// stack, and the firmware's RAM sections are restored from their load image.
#include <stm32u5xx.h>

#include "fw_ram.h"
#include "vantrel_boot.h"

// The image's main; the build renames it inside the firmware so that it
// does not clash with the main of the host program that runs the machine.
extern "C" int main(void);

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

void Reset_Handler(void) {
    SystemInit();
    vantrel_fw_ram_reset();
    main();
}
}
