// Stream buffers: a byte ring with one reader and one writer. A reader blocks
// only while the buffer is empty and is woken once a send leaves at least the
// trigger level; a writer blocks while there is less room than it needs.
// As in FreeRTOS, both wait on their task's notification slot 0: waiting
// clears a notification already pending there, and any slot-0 notification
// ends the wait.
#include "stream_buffer.h"

#include <algorithm>
#include <cstring>

#include "kernel_internal.h"

using namespace vk;

struct StreamBufferDef_t {
    uint32_t magic;
    uint8_t* storage;
    size_t length;  // storage size; one byte always stays free
    size_t head;    // next write
    size_t tail;    // next read
    size_t trigger;
    Tcb* waiting_receive;
    Tcb* waiting_send;
};

static_assert(sizeof(StreamBufferDef_t) <= sizeof(StaticStreamBuffer_t), "StaticStreamBuffer_t too small");

namespace {

bool valid(StreamBufferHandle_t sb) {
    return sb && sb->magic == kStreamMagic;
}

size_t available(StreamBufferHandle_t sb) {
    return (sb->head + sb->length - sb->tail) % sb->length;
}

size_t space(StreamBufferHandle_t sb) {
    return sb->length - 1 - available(sb);
}

size_t write_bytes(StreamBufferHandle_t sb, const uint8_t* data, size_t n) {
    n = std::min(n, space(sb));
    size_t first = std::min(n, sb->length - sb->head);
    std::memcpy(sb->storage + sb->head, data, first);
    std::memcpy(sb->storage, data + first, n - first);
    sb->head = (sb->head + n) % sb->length;
    return n;
}

size_t read_bytes(StreamBufferHandle_t sb, uint8_t* out, size_t n) {
    n = std::min(n, available(sb));
    size_t first = std::min(n, sb->length - sb->tail);
    std::memcpy(out, sb->storage + sb->tail, first);
    std::memcpy(out + first, sb->storage, n - first);
    sb->tail = (sb->tail + n) % sb->length;
    return n;
}

constexpr UBaseType_t kNotifyIndex = 0;

// The calling task waits on its notification slot for `ticks` at most.
void wait_for_notification(Tcb** slot, TickType_t ticks) {
    (void)xTaskGenericNotifyStateClear(nullptr, kNotifyIndex);
    *slot = K.current;
    (void)xTaskGenericNotifyWait(kNotifyIndex, 0, 0, nullptr, ticks);
    *slot = nullptr;
}

// Wakes the task waiting in `slot`, if any, and empties the slot; returns
// whether it outranks the running one (the interrupt forms report that).
bool wake(Tcb** slot, bool from_isr) {
    Tcb* waiter = *slot;
    if (!waiter) return false;
    *slot = nullptr;
    if (!from_isr) {
        (void)xTaskGenericNotify(waiter, kNotifyIndex, 0, eNoAction, nullptr);
        return false;
    }
    BaseType_t woken = pdFALSE;
    (void)xTaskGenericNotifyFromISR(waiter, kNotifyIndex, 0, eNoAction, nullptr, &woken);
    return woken != pdFALSE;
}

bool after_send(StreamBufferHandle_t sb, size_t written, bool from_isr) {
    if (written && available(sb) >= sb->trigger) return wake(&sb->waiting_receive, from_isr);
    return false;
}

bool after_receive(StreamBufferHandle_t sb, size_t read, bool from_isr) {
    if (read) return wake(&sb->waiting_send, from_isr);
    return false;
}

}  // namespace

extern "C" {

StreamBufferHandle_t xStreamBufferGenericCreateStatic(size_t xBufferSizeBytes, size_t xTriggerLevelBytes,
                                                      BaseType_t xIsMessageBuffer,
                                                      uint8_t* const pucStreamBufferStorageArea,
                                                      StaticStreamBuffer_t* const pxStaticStreamBuffer) {
    VK_THREAD_API();
    VK_ASSERT_RET(xIsMessageBuffer == pdFALSE, nullptr);  // message buffers are not part of this kernel
    VK_ASSERT_RET(pucStreamBufferStorageArea != nullptr && pxStaticStreamBuffer != nullptr, nullptr);
    VK_ASSERT_RET(xBufferSizeBytes > 1, nullptr);
    VK_ASSERT_RET(xTriggerLevelBytes <= xBufferSizeBytes, nullptr);
    auto* sb = reinterpret_cast<StreamBufferDef_t*>(pxStaticStreamBuffer);
    sb->magic = kStreamMagic;
    sb->storage = pucStreamBufferStorageArea;
    sb->length = xBufferSizeBytes;
    sb->head = sb->tail = 0;
    sb->trigger = xTriggerLevelBytes ? xTriggerLevelBytes : 1;
    sb->waiting_receive = nullptr;
    sb->waiting_send = nullptr;
    return sb;
}

size_t xStreamBufferSend(StreamBufferHandle_t sb, const void* pvTxData, size_t xDataLengthBytes,
                         TickType_t xTicksToWait) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(sb), 0);
    VK_ASSERT_RET(pvTxData != nullptr || xDataLengthBytes == 0, 0);
    // Waiting for more room than the buffer has would only burn the time-out.
    size_t required = std::min(xDataLengthBytes, sb->length - 1);
    if (xTicksToWait != 0 && space(sb) < required) {
        VK_ASSERT_RET(can_block(), 0);
        VK_ASSERT_RET(sb->waiting_send == nullptr, 0);  // one writer at a time
        Timeout timeout(xTicksToWait);
        while (space(sb) < required) {
            TickType_t remaining = timeout.remaining();
            if (remaining == 0) break;
            wait_for_notification(&sb->waiting_send, remaining);
        }
    }
    size_t n = write_bytes(sb, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes);
    after_send(sb, n, false);
    api_exit();
    return n;
}

size_t xStreamBufferSendFromISR(StreamBufferHandle_t sb, const void* pvTxData, size_t xDataLengthBytes,
                                BaseType_t* const pxHigherPriorityTaskWoken) {
    VK_ISR_API();
    VK_ASSERT_RET(valid(sb), 0);
    VK_ASSERT_RET(pvTxData != nullptr || xDataLengthBytes == 0, 0);
    size_t n = write_bytes(sb, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes);
    if (after_send(sb, n, true) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return n;
}

size_t xStreamBufferReceive(StreamBufferHandle_t sb, void* pvRxData, size_t xBufferLengthBytes,
                            TickType_t xTicksToWait) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(sb), 0);
    VK_ASSERT_RET(pvRxData != nullptr || xBufferLengthBytes == 0, 0);
    if (available(sb) == 0 && xTicksToWait != 0) {
        VK_ASSERT_RET(can_block(), 0);
        VK_ASSERT_RET(sb->waiting_receive == nullptr, 0);  // one reader at a time
        wait_for_notification(&sb->waiting_receive, xTicksToWait);
    }
    size_t n = read_bytes(sb, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes);
    after_receive(sb, n, false);
    api_exit();
    return n;
}

size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t sb, void* pvRxData, size_t xBufferLengthBytes,
                                   BaseType_t* const pxHigherPriorityTaskWoken) {
    VK_ISR_API();
    VK_ASSERT_RET(valid(sb), 0);
    VK_ASSERT_RET(pvRxData != nullptr || xBufferLengthBytes == 0, 0);
    size_t n = read_bytes(sb, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes);
    if (after_receive(sb, n, true) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return n;
}

void vStreamBufferDelete(StreamBufferHandle_t sb) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(sb), );
    VK_ASSERT_RET(sb->waiting_receive == nullptr && sb->waiting_send == nullptr, );
    sb->magic = kDeadMagic;
}

BaseType_t xStreamBufferIsFull(StreamBufferHandle_t sb) {
    VK_ASSERT_RET(valid(sb), pdFALSE);
    return space(sb) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t sb) {
    VK_ASSERT_RET(valid(sb), pdTRUE);
    return available(sb) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferReset(StreamBufferHandle_t sb) {
    VK_ASSERT_RET(valid(sb), pdFAIL);
    if (sb->waiting_receive || sb->waiting_send) return pdFAIL;
    sb->head = sb->tail = 0;
    return pdPASS;
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t sb) {
    VK_ASSERT_RET(valid(sb), 0);
    return space(sb);
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t sb) {
    VK_ASSERT_RET(valid(sb), 0);
    return available(sb);
}

BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t sb, size_t xTriggerLevel) {
    VK_ASSERT_RET(valid(sb), pdFAIL);
    if (xTriggerLevel == 0) xTriggerLevel = 1;
    // A level equal to the storage size could never be reached (one byte always stays free).
    if (xTriggerLevel >= sb->length) return pdFAIL;
    sb->trigger = xTriggerLevel;
    return pdPASS;
}

}  // extern "C"
