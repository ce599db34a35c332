/*
 * Wraps a FreeRTOS static queue so that threads and interrupts can both use it and an event loop
 * can watch it. The queue control block, the event-loop link and the message storage share one
 * heap block, with the storage in the trailing array. Each successful put notifies the link with
 * In, and each successful get with Out. get_level answers the loop's level queries from the
 * current count and free space. The link must have no items attached before the queue is freed.
 */
#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/kernel.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/message_queue.h>
#include <queue.h>
#include <task.h>

// buffer holds msg_count * msg_size bytes, allocated right after the struct by
// mivo_message_queue_alloc.
struct MivoMessageQueue {
    StaticQueue_t container;
    MivoEventLoopLink event_loop_link;
    uint32_t msg_count;
    uint32_t msg_size;
    uint8_t buffer[];
};

namespace {
QueueHandle_t handle(MivoMessageQueue* queue) {
    return (QueueHandle_t)&queue->container;
}

MivoEventLoopLink* get_link(MivoEventLoopObject* object) {
    return &((MivoMessageQueue*)object)->event_loop_link;
}

// Only In and Out have a level; any other event crashes.
bool get_level(MivoEventLoopObject* object, MivoEventLoopEvent event) {
    MivoMessageQueue* queue = (MivoMessageQueue*)object;
    if (event == MivoEventLoopEventIn) return mivo_message_queue_get_count(queue) > 0U;
    if (event == MivoEventLoopEventOut) return mivo_message_queue_get_space(queue) > 0U;
    mivo_crash();
}
}  // namespace

extern "C" {

const MivoEventLoopContract mivo_message_queue_event_loop_contract = {get_link, get_level};

MivoMessageQueue* mivo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(msg_count > 0U && msg_size > 0U);
    const uint64_t storage = (uint64_t)msg_count * msg_size;
    // Rejects storage of 2^31 bytes or more before it is added to the struct size.
    mivo_check(storage < 0x80000000ULL);
    MivoMessageQueue* queue = (MivoMessageQueue*)pvPortMalloc(sizeof(MivoMessageQueue) + (size_t)storage);
    queue->msg_count = msg_count;
    queue->msg_size = msg_size;
    // The static create returns the container's address as the handle, and handle() recomputes
    // that address from the queue pointer on every later call.
    mivo_check(xQueueCreateStatic(msg_count, msg_size, queue->buffer, &queue->container) == handle(queue));
    return queue;
}

void mivo_message_queue_free(MivoMessageQueue* queue) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(queue);
    // An event loop still watching the queue would be left holding a link into freed memory.
    mivo_check(queue->event_loop_link.item_in == nullptr && queue->event_loop_link.item_out == nullptr);
    vQueueDelete(handle(queue));
    vPortFree(queue);
}

MivoStatus mivo_message_queue_put(MivoMessageQueue* queue, const void* msg, uint32_t timeout) {
    mivo_check(queue);
    if (mivo_kernel_is_irq_or_masked()) {
        // Interrupt context allows only non-blocking puts. A non-zero timeout is a parameter error
        // here, not a wait.
        if (msg == nullptr || timeout != 0U) return MivoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if (xQueueSendToBackFromISR(handle(queue), msg, &woken) != pdTRUE) return MivoStatusErrorResource;
        mivo_event_loop_link_notify(&queue->event_loop_link, MivoEventLoopEventIn);
        portYIELD_FROM_ISR(woken);
        return MivoStatusOk;
    }
    if (msg == nullptr) return MivoStatusErrorParameter;
    if (xQueueSendToBack(handle(queue), msg, timeout) != pdPASS) {
        // A full queue reports Timeout when the caller was willing to wait, and Resource when it
        // asked not to wait.
        return timeout != 0U ? MivoStatusErrorTimeout : MivoStatusErrorResource;
    }
    mivo_event_loop_link_notify(&queue->event_loop_link, MivoEventLoopEventIn);
    return MivoStatusOk;
}

MivoStatus mivo_message_queue_get(MivoMessageQueue* queue, void* msg, uint32_t timeout) {
    mivo_check(queue);
    if (mivo_kernel_is_irq_or_masked()) {
        if (msg == nullptr || timeout != 0U) return MivoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if (xQueueReceiveFromISR(handle(queue), msg, &woken) != pdPASS) return MivoStatusErrorResource;
        mivo_event_loop_link_notify(&queue->event_loop_link, MivoEventLoopEventOut);
        portYIELD_FROM_ISR(woken);
        return MivoStatusOk;
    }
    if (msg == nullptr) return MivoStatusErrorParameter;
    if (xQueueReceive(handle(queue), msg, timeout) != pdPASS) {
        // An empty queue reports Timeout after a wait and Resource when no wait was asked for.
        return timeout != 0U ? MivoStatusErrorTimeout : MivoStatusErrorResource;
    }
    mivo_event_loop_link_notify(&queue->event_loop_link, MivoEventLoopEventOut);
    return MivoStatusOk;
}

uint32_t mivo_message_queue_get_capacity(MivoMessageQueue* queue) {
    mivo_check(queue);
    return queue->msg_count;
}

uint32_t mivo_message_queue_get_message_size(MivoMessageQueue* queue) {
    mivo_check(queue);
    return queue->msg_size;
}

uint32_t mivo_message_queue_get_count(MivoMessageQueue* queue) {
    mivo_check(queue);
    if (mivo_kernel_is_irq_or_masked()) return (uint32_t)uxQueueMessagesWaitingFromISR(handle(queue));
    return (uint32_t)uxQueueMessagesWaiting(handle(queue));
}

uint32_t mivo_message_queue_get_space(MivoMessageQueue* queue) {
    mivo_check(queue);
    if (mivo_kernel_is_irq_or_masked()) {
        // Count and capacity are read under an interrupt mask, so the difference comes from one
        // consistent count.
        UBaseType_t mask = taskENTER_CRITICAL_FROM_ISR();
        uint32_t space = queue->msg_count - (uint32_t)uxQueueMessagesWaitingFromISR(handle(queue));
        taskEXIT_CRITICAL_FROM_ISR(mask);
        return space;
    }
    return (uint32_t)uxQueueSpacesAvailable(handle(queue));
}

}  // extern "C"
