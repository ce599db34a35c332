// The event loop: one per service thread. Objects (message queues,
// semaphores, stream buffers) are subscribed to it, and the loop runs their
// callbacks on its thread, one ready object per pass, beside timers, a
// periodic tick and custom event bits.
#pragma once

#include <mivo/core/base.h>
#include <mivo/core/event_loop_link.h>
#include <mivo/core/message_queue.h>
#include <mivo/core/semaphore.h>
#include <mivo/core/stream_buffer.h>

#ifdef __cplusplus
extern "C" {
#endif

// All (0x1F) is the OR of the five single bits 0x01 through 0x10.
typedef enum {
    MivoEventLoopFlagEvent = (1U << 0),
    MivoEventLoopFlagStop = (1U << 1),
    MivoEventLoopFlagTimer = (1U << 2),
    MivoEventLoopFlagPending = (1U << 3),
    MivoEventLoopFlagCustom = (1U << 4),
    MivoEventLoopFlagAll = 0x1FU,
} MivoEventLoopFlag;

typedef enum {
    MivoEventLoopProcessStatusComplete = 0,
    MivoEventLoopProcessStatusIncomplete = 1,
    MivoEventLoopProcessStatusFreeLater = 2,
} MivoEventLoopProcessStatus;

typedef enum {
    MivoEventLoopStateStopped = 0,
    MivoEventLoopStateRunning = 1,
} MivoEventLoopState;

typedef struct MivoEventLoop MivoEventLoop;

typedef void (*MivoEventLoopEventCallback)(MivoEventLoopObject* object, void* context);
// Pairs with mivo_event_loop_set_custom_event, which takes the same uint32_t events word.
typedef void (*MivoEventLoopCustomCallback)(uint32_t events, void* context);
typedef void (*MivoEventLoopTickCallback)(void* context);
typedef void (*MivoEventLoopPendingCallback)(void* context);

MivoEventLoop* mivo_event_loop_alloc(void);
void mivo_event_loop_free(MivoEventLoop* loop);
void mivo_event_loop_run(MivoEventLoop* loop);
void mivo_event_loop_stop(MivoEventLoop* loop);
MivoEventLoopState mivo_event_loop_get_state(MivoEventLoop* loop);
// Has the MivoThreadSignalCallback signature from thread.h, so it can be installed on a loop's
// thread with mivo_thread_set_signal_callback.
bool mivo_event_loop_signal_callback(uint32_t signal, void* arg, void* context);

// Typed shortcut over mivo_event_loop_object_subscribe. The event is In or Out from
// event_loop_link.h, and may be ORed with the Edge or Once flag bits.
void mivo_event_loop_subscribe_message_queue(MivoEventLoop* loop, MivoMessageQueue* queue, MivoEventLoopEvent event,
                                             MivoEventLoopEventCallback callback, void* context);
void mivo_event_loop_subscribe_semaphore(MivoEventLoop* loop, MivoSemaphore* semaphore, MivoEventLoopEvent event,
                                         MivoEventLoopEventCallback callback, void* context);
void mivo_event_loop_subscribe_stream_buffer(MivoEventLoop* loop, MivoStreamBuffer* buffer, MivoEventLoopEvent event,
                                             MivoEventLoopEventCallback callback, void* context);
// The general form. contract->get_link yields the object's MivoEventLoopLink, which holds one item
// per direction (item_in, item_out), and get_level reports the object's level for an event.
// Message queues, semaphores and stream buffers each export such a contract.
void mivo_event_loop_object_subscribe(MivoEventLoop* loop, MivoEventLoopObject* object,
                                      const MivoEventLoopContract* contract, MivoEventLoopEvent event,
                                      MivoEventLoopEventCallback callback, void* context);
// message_queue.h forbids freeing a queue that an event loop still watches, so unsubscribe the
// queue here before freeing it.
void mivo_event_loop_unsubscribe(MivoEventLoop* loop, MivoEventLoopObject* object);

void mivo_event_loop_set_custom_event_callback(MivoEventLoop* loop, MivoEventLoopCustomCallback callback,
                                               void* context);
void mivo_event_loop_set_custom_event(MivoEventLoop* loop, uint32_t events);

void mivo_event_loop_tick_set(MivoEventLoop* loop, uint32_t interval, MivoEventLoopTickCallback callback,
                              void* context);

// Runs callback(context) on the loop thread at its next pass; callable from
// any thread.
void mivo_event_loop_pend_callback(MivoEventLoop* loop, MivoEventLoopPendingCallback callback, void* context);

// Takes an item directly, whereas mivo_event_loop_link_notify is given a link and a direction and
// picks item_in or item_out from it.
void mivo_event_loop_item_notify(MivoEventLoopItem* item);

#ifdef __cplusplus
}
#endif
