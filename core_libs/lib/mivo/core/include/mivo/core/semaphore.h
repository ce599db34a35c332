/*
 * Declares an opaque counting semaphore created with a max_count and an initial_count. It offers a
 * timed acquire, a release, and count and space queries, and its exported contract lets an event
 * loop watch it.
 */
#pragma once

#include <mivo/core/base.h>
#include <mivo/core/event_loop_link.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoSemaphore MivoSemaphore;

extern const MivoEventLoopContract mivo_semaphore_event_loop_contract;

MivoSemaphore* mivo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void mivo_semaphore_free(MivoSemaphore* semaphore);
MivoStatus mivo_semaphore_acquire(MivoSemaphore* semaphore, uint32_t timeout);
MivoStatus mivo_semaphore_release(MivoSemaphore* semaphore);
uint32_t mivo_semaphore_get_count(MivoSemaphore* semaphore);
uint32_t mivo_semaphore_get_space(MivoSemaphore* semaphore);

#ifdef __cplusplus
}
#endif
