// Interrupt numbers of the STM32U5A9 (exception number = 16 + IRQn), shared
// by the chip's device header and the virtual board's.
#pragma once

typedef enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SecureFault_IRQn = -9,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
#define VANTREL_IRQ(name, number) name##_IRQn = number,
#include "stm32u5xx_irq.def"
#undef VANTREL_IRQ
} IRQn_Type;

#define VANTREL_DEVICE_IRQ_COUNT 141
