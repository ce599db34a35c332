#pragma once

#include <mivo/core/base.h>
#include <mivo/core/event_loop_link.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoMessageQueue MivoMessageQueue;

extern const MivoEventLoopContract mivo_message_queue_event_loop_contract;

MivoMessageQueue* mivo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
// Queues normally live as long as their owner; this exists for owners that do
// end (and for tests). A queue that an event loop still watches cannot be freed.
void mivo_message_queue_free(MivoMessageQueue* queue);
MivoStatus mivo_message_queue_put(MivoMessageQueue* queue, const void* msg, uint32_t timeout);
MivoStatus mivo_message_queue_get(MivoMessageQueue* queue, void* msg, uint32_t timeout);
uint32_t mivo_message_queue_get_capacity(MivoMessageQueue* queue);
uint32_t mivo_message_queue_get_message_size(MivoMessageQueue* queue);
uint32_t mivo_message_queue_get_count(MivoMessageQueue* queue);
uint32_t mivo_message_queue_get_space(MivoMessageQueue* queue);

#ifdef __cplusplus
}
#endif
