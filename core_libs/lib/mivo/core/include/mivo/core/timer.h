// Kernel software timers: callbacks run in the kernel's timer-service task.
#pragma once

#include <mivo/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*MivoTimerCallback)(void* context);

typedef enum {
    MivoTimerTypeOnce = 0,
    MivoTimerTypePeriodic = 1,
} MivoTimerType;

typedef struct MivoTimer MivoTimer;

MivoTimer* mivo_timer_alloc(MivoTimerCallback callback, MivoTimerType type, void* context);
void mivo_timer_free(MivoTimer* timer);
// Takes kernel ticks, so a time in milliseconds needs mivo_ms_to_ticks from kernel.h first. Start
// and stop report a MivoStatus, while is_running answers a bool.
MivoStatus mivo_timer_start(MivoTimer* timer, uint32_t ticks);
MivoStatus mivo_timer_stop(MivoTimer* timer);
bool mivo_timer_is_running(MivoTimer* timer);

#ifdef __cplusplus
}
#endif
