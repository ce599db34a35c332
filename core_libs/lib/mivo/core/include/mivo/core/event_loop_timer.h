// Timers of an event loop: callbacks on the loop's own thread. Every
// operation is a request that the loop applies on its next pass.
#pragma once

#include <mivo/core/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoEventLoopTimerTypeOnce = 0,
    MivoEventLoopTimerTypePeriodic = 1,
} MivoEventLoopTimerType;

typedef void (*MivoEventLoopTimerCallback)(void* context);

typedef struct MivoEventLoopTimer MivoEventLoopTimer;

MivoEventLoopTimer* mivo_event_loop_timer_alloc(MivoEventLoop* loop, MivoEventLoopTimerCallback callback,
                                                MivoEventLoopTimerType type, void* context);
void mivo_event_loop_timer_free(MivoEventLoopTimer* timer);
void mivo_event_loop_timer_start(MivoEventLoopTimer* timer, uint32_t interval);
void mivo_event_loop_timer_restart(MivoEventLoopTimer* timer);
void mivo_event_loop_timer_stop(MivoEventLoopTimer* timer);
uint32_t mivo_event_loop_timer_get_remaining_time(const MivoEventLoopTimer* timer);
uint32_t mivo_event_loop_timer_get_interval(const MivoEventLoopTimer* timer);
bool mivo_event_loop_timer_is_running(const MivoEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
