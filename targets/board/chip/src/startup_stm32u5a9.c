/* Reset entry and vector table of the image on the chip.
 *
 * The image runs from the start of SRAM (an earlier boot stage loads it there
 * and points VTOR at it); its RAM layout is stm32u5a9_ram.ld: code and
 * constants, the initialised data, the zero-initialised data, the heap, and
 * the 1024-byte main stack at the top.
 * The kernel's port supplies SVC_Handler, PendSV_Handler and SysTick_Handler;
 * every other vector not defined by the firmware lands in Default_Handler. */
#include <stdint.h>

#include "stm32u5a9xx_irqn.h"

extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[], _estack[];
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

void SystemInit(void);
int main(void);
void Reset_Handler(void);
void Default_Handler(void);

void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

#define VANTREL_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")));
VANTREL_WEAK_HANDLER(NMI_Handler)
VANTREL_WEAK_HANDLER(HardFault_Handler)
VANTREL_WEAK_HANDLER(MemManage_Handler)
VANTREL_WEAK_HANDLER(BusFault_Handler)
VANTREL_WEAK_HANDLER(UsageFault_Handler)
VANTREL_WEAK_HANDLER(SecureFault_Handler)
VANTREL_WEAK_HANDLER(DebugMon_Handler)
#define VANTREL_IRQ(name, number) VANTREL_WEAK_HANDLER(name##_IRQHandler)
#include "stm32u5xx_irq.def"
#undef VANTREL_IRQ

typedef void (*Vector)(void);

__attribute__((section(".isr_vector"), used)) const Vector vantrel_vector_table[16 + VANTREL_DEVICE_IRQ_COUNT] = {
    [0] = (Vector)(uintptr_t)_estack,
    [1] = Reset_Handler,
    [2] = NMI_Handler,
    [3] = HardFault_Handler,
    [4] = MemManage_Handler,
    [5] = BusFault_Handler,
    [6] = UsageFault_Handler,
    [7] = SecureFault_Handler,
    [11] = SVC_Handler,
    [12] = DebugMon_Handler,
    [14] = PendSV_Handler,
    [15] = SysTick_Handler,
#define VANTREL_IRQ(name, number) [16 + (number)] = name##_IRQHandler,
#include "stm32u5xx_irq.def"
#undef VANTREL_IRQ
};

/* An exception nobody handles: stop here for the debugger. */
void Default_Handler(void)
{
    for (;;) {
    }
}

static void run_constructors(void (**first)(void), void (**last)(void))
{
    for (; first < last; first++) {
        (*first)();
    }
}

__attribute__((noreturn, used)) static void reset_continue(void)
{
    SystemInit();
    const uint32_t* from = _sidata;
    for (uint32_t* to = _sdata; to < _edata;) {
        *to++ = *from++;
    }
    for (uint32_t* to = _sbss; to < _ebss;) {
        *to++ = 0;
    }
    run_constructors(__preinit_array_start, __preinit_array_end);
    run_constructors(__init_array_start, __init_array_end);
    main();
    /* main never returns; if it did, there is nothing left to run. */
    for (;;) {
    }
}

/* The stack pointer first: an image started by a jump may inherit any. */
__attribute__((naked, noreturn)) void Reset_Handler(void)
{
    __asm volatile(
        "ldr r0, =_estack\n\t"
        "msr msp, r0\n\t"
        "b reset_continue\n\t");
}
