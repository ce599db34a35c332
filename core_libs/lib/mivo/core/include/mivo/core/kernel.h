// Small kernel services: context tests, the tick and delays.
#pragma once

#include <mivo/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

// True in an interrupt; once the scheduler runs, also with interrupts masked.
bool mivo_kernel_is_irq_or_masked(void);
// True while the processor handles an exception.
bool mivo_kernel_is_irq(void);
// True when the scheduler runs (not before start, not while suspended).
bool mivo_kernel_is_running(void);

uint32_t mivo_get_tick(void);
uint32_t mivo_ms_to_ticks(uint32_t milliseconds);

void mivo_delay_tick(uint32_t ticks);
void mivo_delay_ms(uint32_t milliseconds);
void mivo_delay_us(uint32_t microseconds);

#ifdef __cplusplus
}
#endif
