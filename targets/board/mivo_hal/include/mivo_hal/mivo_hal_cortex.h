// Processor services: cycle-counter timers, reset and jump to another image.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Passed by value to the functions below, which cannot change it, so any copy tracks the same
// deadline.
typedef struct {
    uint32_t start;
    uint32_t value;
} MivoHalCortexTimer;

typedef enum {
    MivoHalCortexJumpDFU = 0,
    MivoHalCortexJumpSRAM = 1,
    MivoHalCortexJumpFlash = 2,
} MivoHalCortexJumpTarget;

void mivo_hal_cortex_init_early(void);
uint32_t mivo_hal_cortex_instructions_per_microsecond(void);
// Arms a deadline timeout_us from now, polled with mivo_hal_cortex_timer_is_expired or waited out
// with mivo_hal_cortex_timer_wait.
MivoHalCortexTimer mivo_hal_cortex_timer_get(uint32_t timeout_us);
bool mivo_hal_cortex_timer_is_expired(MivoHalCortexTimer timer);
void mivo_hal_cortex_timer_wait(MivoHalCortexTimer timer);
void mivo_hal_cortex_delay_us(uint32_t microseconds);
void mivo_hal_cortex_system_reset(void) __attribute__((noreturn));
// Never returns, so no code after a call to it runs.
void mivo_hal_cortex_jump(MivoHalCortexJumpTarget target) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
