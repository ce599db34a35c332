// The interrupt registry: drivers install handlers per interrupt id; the
// vectors call them. Also the exception name table of crash reports.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Ids run densely from 0, so MivoHalInterruptIdMax is not an interrupt but the count of ids (38
// here), usable to size tables indexed by id; a new id must go before it.
typedef enum {
    MivoHalInterruptIdSdMmc1 = 0,
    MivoHalInterruptIdGPDMA1Channel0,
    MivoHalInterruptIdGPDMA1Channel1,
    MivoHalInterruptIdGPDMA1Channel2,
    MivoHalInterruptIdGPDMA1Channel3,
    MivoHalInterruptIdGPDMA1Channel4,
    MivoHalInterruptIdGPDMA1Channel5,
    MivoHalInterruptIdGPDMA1Channel6,
    MivoHalInterruptIdGPDMA1Channel7,
    MivoHalInterruptIdGPDMA1Channel8,
    MivoHalInterruptIdGPDMA1Channel9,
    MivoHalInterruptIdGPDMA1Channel10,
    MivoHalInterruptIdGPDMA1Channel11,
    MivoHalInterruptIdGPDMA1Channel12,
    MivoHalInterruptIdGPDMA1Channel13,
    MivoHalInterruptIdGPDMA1Channel14,
    MivoHalInterruptIdGPDMA1Channel15,
    MivoHalInterruptIdLPDMA1Channel0,
    MivoHalInterruptIdLPDMA1Channel1,
    MivoHalInterruptIdLPDMA1Channel2,
    MivoHalInterruptIdLPDMA1Channel3,
    MivoHalInterruptIdDMA2D,
    MivoHalInterruptIdGPU2D,
    MivoHalInterruptIdGPU2DError,
    MivoHalInterruptIdUsart1,
    MivoHalInterruptIdUsart2,
    MivoHalInterruptIdUsart3,
    MivoHalInterruptIdUsart6,
    MivoHalInterruptIdUart4,
    MivoHalInterruptIdUart5,
    MivoHalInterruptIdRcc,
    MivoHalInterruptIdLPUART1,
    MivoHalInterruptIdLPTIM1,
    MivoHalInterruptIdLPTIM2,
    MivoHalInterruptIdLPTIM3,
    MivoHalInterruptIdLPTIM4,
    MivoHalInterruptIdUCPD1,
    MivoHalInterruptIdUSBHS,
    MivoHalInterruptIdMax,
} MivoHalInterruptId;

// Hardware preemption priority = 10 - value; lower numbers preempt.
typedef enum {
    // Under the 10 - value rule, these map to hardware priorities from 13 (Lowest, -3) through 10
    // (Normal, 0) to 7 (Highest, 3), so each step up preempts the one below.
    MivoHalInterruptPriorityLowest = -3,
    MivoHalInterruptPriorityLower = -2,
    MivoHalInterruptPriorityLow = -1,
    MivoHalInterruptPriorityNormal = 0,
    MivoHalInterruptPriorityHigh = 1,
    MivoHalInterruptPriorityHigher = 2,
    MivoHalInterruptPriorityHighest = 3,
    // At 6 this maps to hardware priority 4, so it preempts every other level here, including
    // Highest at 7.
    MivoHalInterruptPriorityDoriViro = 6,
} MivoHalInterruptPriority;

typedef void (*MivoHalInterruptISR)(void* context);

void mivo_hal_interrupt_init(void);
void mivo_hal_interrupt_set_isr(MivoHalInterruptId id, MivoHalInterruptISR isr, void* context);
// The priority is one of the enum values above, for example High (1) gives hardware priority 10 -
// 1 = 9. The id must be below MivoHalInterruptIdMax.
void mivo_hal_interrupt_set_isr_ex(MivoHalInterruptId id, MivoHalInterruptPriority priority,
                                   MivoHalInterruptISR isr, void* context);
// Short name of an exception number (16 + IRQn for device interrupts), or
// null when unknown.
const char* mivo_hal_interrupt_get_name(uint32_t exception_number);

#ifdef __cplusplus
}
#endif
