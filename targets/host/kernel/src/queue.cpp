// Queues, semaphores and mutexes (one object type, as in FreeRTOS: a
// semaphore is a queue of zero-size items, a mutex a binary semaphore with a
// holder and priority inheritance).
#include "queue.h"

#include <cstring>

#include "kernel_internal.h"
#include "semphr.h"

using namespace vk;

// One record serves queues, counting semaphores and mutexes. storage is a ring of length slots of
// item_size bytes, with head the oldest item and count the number held; when item_size is 0 only
// count moves, so a semaphore counts tokens and a mutex with count 1 is free. Senders that find it
// full block on wait_send and receivers that find it empty on wait_recv; each success wakes the
// first task of the other list, and woken tasks retry in their loops until their Timeout runs out.
// holder and recursion track a mutex owner and its nesting, and inherit, disinherit and
// disinherit_after_timeout move the holder's priority while others wait on it.
struct QueueDefinition {
    uint32_t magic;
    uint8_t type;
    uint8_t* storage;
    uint32_t length;
    uint32_t item_size;
    uint32_t count;
    uint32_t head;  // index of the oldest item
    List wait_send;
    List wait_recv;
    Tcb* holder;
    uint32_t recursion;
};

// Handles are the caller's StaticQueue_t reinterpreted, so this layout must fit inside it.
static_assert(sizeof(QueueDefinition) <= sizeof(StaticQueue_t), "StaticQueue_t too small");

namespace {

bool valid(QueueHandle_t q) {
    return q && q->magic == kQueueMagic;
}

bool is_mutex(QueueHandle_t q) {
    return q->type == queueQUEUE_TYPE_MUTEX || q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

// Overwrite on a full queue replaces the item at head and keeps count; on a queue with room it
// appends like a back send. To the front, head steps back with wrap: length 4, head 0 gives 3. To
// the back, slot is (head + count) % length: head 3, count 2, length 4 gives 1.
void copy_in(QueueHandle_t q, const void* item, BaseType_t position) {
    if (q->item_size == 0) {
        q->count++;
        return;
    }
    if (position == queueOVERWRITE && q->count == q->length) {
        std::memcpy(q->storage + q->head * q->item_size, item, q->item_size);
        return;
    }
    if (position == queueSEND_TO_FRONT) {
        q->head = (q->head + q->length - 1) % q->length;
        std::memcpy(q->storage + q->head * q->item_size, item, q->item_size);
    } else {
        UBaseType_t slot = (q->head + q->count) % q->length;
        std::memcpy(q->storage + slot * q->item_size, item, q->item_size);
    }
    q->count++;
}

// A peek copies the head item and leaves head and count as they are; a null buffer skips the copy.
void copy_out(QueueHandle_t q, void* buffer, bool remove) {
    if (q->item_size != 0 && buffer) std::memcpy(buffer, q->storage + q->head * q->item_size, q->item_size);
    if (!remove) return;
    if (q->item_size != 0) q->head = (q->head + 1) % q->length;
    q->count--;
}

// The holder gives the mutex back: it drops an inherited priority once it
// holds no other mutex.
bool disinherit(Tcb* holder) {
    if (holder->mutexes_held) holder->mutexes_held--;
    if (holder->priority != holder->base_priority && holder->mutexes_held == 0) {
        set_effective_priority(holder, holder->base_priority);
        return true;
    }
    return false;
}

// Only raises: a holder already at or above the caller keeps its priority.
void inherit(Tcb* holder) {
    Tcb* me = K.current;
    if (holder && holder->priority < me->priority) set_effective_priority(holder, me->priority);
}

// A waiter gave up: the holder keeps only what the remaining waiters lend it.
void disinherit_after_timeout(QueueHandle_t q) {
    Tcb* holder = q->holder;
    if (!holder) return;
    UBaseType_t wanted = holder->base_priority;
    auto* top = static_cast<Tcb*>(list_head(&q->wait_recv));
    if (top && top->priority > wanted) wanted = top->priority;
    if (holder->priority != wanted && holder->mutexes_held == 1) set_effective_priority(holder, wanted);
}

// The Timeout is made once, so each retry after a wake blocks only for what is left. K.current is
// null before the scheduler runs, so such a take records no holder count. A peek leaves the item,
// so it passes the wake on to the next reader.
BaseType_t receive(QueueHandle_t q, void* buffer, TickType_t ticks, bool remove) {
    Timeout timeout(ticks);
    bool inherited = false;
    for (;;) {
        if (q->count > 0) {
            copy_out(q, buffer, remove);
            if (remove) {
                if (is_mutex(q)) {
                    q->holder = K.current;
                    if (K.current) K.current->mutexes_held++;
                }
                wake_first(&q->wait_send);
            } else {
                // The item stays: another reader may take it.
                wake_first(&q->wait_recv);
            }
            api_exit();
            return pdPASS;
        }
        TickType_t remaining = timeout.remaining();
        if (ticks == 0 || remaining == 0) {
            if (inherited) disinherit_after_timeout(q);
            api_exit();
            return errQUEUE_EMPTY;
        }
        VK_ASSERT_RET(can_block(), errQUEUE_EMPTY);
        // Inheritance is redone on each retry, since a new holder may have taken the mutex while
        // this task waited.
        if (is_mutex(q) && q->holder) {
            inherit(q->holder);
            inherited = true;
        }
        block_current(&q->wait_recv, remaining);
    }
}

}  // namespace

namespace vk {
// The memset leaves count, head, holder and recursion at zero: empty, and for a mutex taken until
// the caller sets count.
void queue_create_raw(QueueDefinition* q, UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                      uint8_t type) {
    std::memset(q, 0, sizeof *q);
    q->magic = kQueueMagic;
    q->type = type;
    q->storage = storage;
    q->length = length;
    q->item_size = item_size;
    list_init(&q->wait_send);
    list_init(&q->wait_recv);
}
}  // namespace vk

extern "C" {

// Storage must be given exactly when items have a size; semaphores and mutexes pass none.
QueueHandle_t xQueueGenericCreateStatic(const UBaseType_t uxQueueLength, const UBaseType_t uxItemSize,
                                        uint8_t* pucQueueStorage, StaticQueue_t* pxStaticQueue,
                                        const uint8_t ucQueueType) {
    VK_THREAD_API();
    VK_ASSERT_RET(uxQueueLength > 0, nullptr);
    VK_ASSERT_RET(pxStaticQueue != nullptr, nullptr);
    VK_ASSERT_RET((pucQueueStorage != nullptr) == (uxItemSize != 0), nullptr);
    auto* q = reinterpret_cast<QueueDefinition*>(pxStaticQueue);
    queue_create_raw(q, uxQueueLength, uxItemSize, pucQueueStorage, ucQueueType);
    return q;
}

// Count 1 makes a new mutex free to take.
QueueHandle_t xQueueCreateMutexStatic(const uint8_t ucQueueType, StaticQueue_t* pxStaticQueue) {
    QueueHandle_t q = xQueueGenericCreateStatic(1, 0, nullptr, pxStaticQueue, ucQueueType);
    if (q) q->count = 1;  // available
    return q;
}

// The length is the maximum count, so a give fails once the count reaches uxMaxCount.
QueueHandle_t xQueueCreateCountingSemaphoreStatic(const UBaseType_t uxMaxCount,
                                                  const UBaseType_t uxInitialCount,
                                                  StaticQueue_t* pxStaticQueue) {
    VK_ASSERT_RET(uxMaxCount != 0, nullptr);
    VK_ASSERT_RET(uxInitialCount <= uxMaxCount, nullptr);
    QueueHandle_t q =
        xQueueGenericCreateStatic(uxMaxCount, 0, nullptr, pxStaticQueue, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    if (q) q->count = uxInitialCount;
    return q;
}

// Overwrite always succeeds, even when full. A mutex give checks the holder, drops an inherited
// priority and pends a switch that api_exit takes, then clears the holder before the count rises.
BaseType_t xQueueGenericSend(QueueHandle_t q, const void* const pvItemToQueue, TickType_t xTicksToWait,
                             const BaseType_t xCopyPosition) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(q), errQUEUE_FULL);
    VK_ASSERT_RET(pvItemToQueue != nullptr || q->item_size == 0, errQUEUE_FULL);
    VK_ASSERT_RET(xCopyPosition != queueOVERWRITE || q->length == 1, errQUEUE_FULL);
    Timeout timeout(xTicksToWait);
    for (;;) {
        if (q->count < q->length || xCopyPosition == queueOVERWRITE) {
            if (is_mutex(q)) {
                // Only the holder may give a mutex back. (Taken before the
                // scheduler started, it has no holder task.)
                VK_ASSERT_RET(q->holder == nullptr || q->holder == K.current, errQUEUE_FULL);
                if (q->holder && disinherit(q->holder) && K.scheduler_running) K.switch_pending = true;
                q->holder = nullptr;
            }
            copy_in(q, pvItemToQueue, xCopyPosition);
            wake_first(&q->wait_recv);
            api_exit();
            return pdPASS;
        }
        TickType_t remaining = timeout.remaining();
        if (xTicksToWait == 0 || remaining == 0) {
            api_exit();
            return errQUEUE_FULL;
        }
        VK_ASSERT_RET(can_block(), errQUEUE_FULL);
        block_current(&q->wait_send, remaining);
    }
}

// Mutexes are refused here, as an interrupt has no holder task. The woken flag is only ever set to
// pdTRUE, never cleared.
BaseType_t xQueueGenericSendFromISR(QueueHandle_t q, const void* const pvItemToQueue,
                                    BaseType_t* const pxHigherPriorityTaskWoken,
                                    const BaseType_t xCopyPosition) {
    VK_ISR_API();
    VK_ASSERT_RET(valid(q), errQUEUE_FULL);
    VK_ASSERT_RET(pvItemToQueue != nullptr || q->item_size == 0, errQUEUE_FULL);
    VK_ASSERT_RET(xCopyPosition != queueOVERWRITE || q->length == 1, errQUEUE_FULL);
    VK_ASSERT_RET(!is_mutex(q), errQUEUE_FULL);
    if (q->count < q->length || xCopyPosition == queueOVERWRITE) {
        copy_in(q, pvItemToQueue, xCopyPosition);
        if (wake_first(&q->wait_recv) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
        return pdPASS;
    }
    return errQUEUE_FULL;
}

// Only zero-size objects; the give is an ordinary back send of no data.
BaseType_t xQueueGiveFromISR(QueueHandle_t q, BaseType_t* const pxHigherPriorityTaskWoken) {
    VK_ASSERT_RET(valid(q) && q->item_size == 0, errQUEUE_FULL);
    return xQueueGenericSendFromISR(q, nullptr, pxHigherPriorityTaskWoken, queueSEND_TO_BACK);
}

BaseType_t xQueueReceive(QueueHandle_t q, void* const pvBuffer, TickType_t xTicksToWait) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(q), errQUEUE_EMPTY);
    VK_ASSERT_RET(pvBuffer != nullptr || q->item_size == 0, errQUEUE_EMPTY);
    return receive(q, pvBuffer, xTicksToWait, true);
}

BaseType_t xQueuePeek(QueueHandle_t q, void* const pvBuffer, TickType_t xTicksToWait) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(q), errQUEUE_EMPTY);
    VK_ASSERT_RET(pvBuffer != nullptr || q->item_size == 0, errQUEUE_EMPTY);
    VK_ASSERT_RET(!is_mutex(q), errQUEUE_EMPTY);
    return receive(q, pvBuffer, xTicksToWait, false);
}

// Used for binary, counting and mutex takes alike; receive records the holder for mutexes.
BaseType_t xQueueSemaphoreTake(QueueHandle_t q, TickType_t xTicksToWait) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(q) && q->item_size == 0, errQUEUE_EMPTY);
    return receive(q, nullptr, xTicksToWait, true);
}

// Never blocks: an empty queue returns errQUEUE_EMPTY at once.
BaseType_t xQueueReceiveFromISR(QueueHandle_t q, void* const pvBuffer,
                                BaseType_t* const pxHigherPriorityTaskWoken) {
    VK_ISR_API();
    VK_ASSERT_RET(valid(q), errQUEUE_EMPTY);
    VK_ASSERT_RET(pvBuffer != nullptr || q->item_size == 0, errQUEUE_EMPTY);
    VK_ASSERT_RET(!is_mutex(q), errQUEUE_EMPTY);
    if (q->count == 0) return errQUEUE_EMPTY;
    copy_out(q, pvBuffer, true);
    if (wake_first(&q->wait_send) && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return pdPASS;
}

// Requires sized items; the head item is copied and stays queued.
BaseType_t xQueuePeekFromISR(QueueHandle_t q, void* const pvBuffer) {
    VK_ASSERT_RET(valid(q) && q->item_size != 0, errQUEUE_EMPTY);
    if (q->count == 0) return errQUEUE_EMPTY;
    copy_out(q, pvBuffer, false);
    return pdPASS;
}

UBaseType_t uxQueueMessagesWaiting(const QueueHandle_t q) {
    VK_ASSERT_RET(valid(q), 0);
    return q->count;
}

UBaseType_t uxQueueMessagesWaitingFromISR(const QueueHandle_t q) {
    return uxQueueMessagesWaiting(q);
}

// For a semaphore this is how many more gives fit.
UBaseType_t uxQueueSpacesAvailable(const QueueHandle_t q) {
    VK_ASSERT_RET(valid(q), 0);
    return q->length - q->count;
}

BaseType_t xQueueIsQueueEmptyFromISR(const QueueHandle_t q) {
    VK_ASSERT_RET(valid(q), pdTRUE);
    return q->count == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xQueueIsQueueFullFromISR(const QueueHandle_t q) {
    VK_ASSERT_RET(valid(q), pdTRUE);
    return q->count == q->length ? pdTRUE : pdFALSE;
}

// Empties the ring. For a new queue the wait lists are reinitialised without waking anyone;
// otherwise the first blocked sender is woken, as there is now room.
BaseType_t xQueueGenericReset(QueueHandle_t q, BaseType_t xNewQueue) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(q), pdFAIL);
    q->count = 0;
    q->head = 0;
    if (xNewQueue) {
        list_init(&q->wait_send);
        list_init(&q->wait_recv);
    } else {
        wake_first(&q->wait_send);
    }
    api_exit();
    return pdPASS;
}

// Refused while any task waits on either list.
void vQueueDelete(QueueHandle_t q) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(q), );
    // Static memory stays with the caller; the handle just stops being valid.
    VK_ASSERT_RET(q->wait_send.count == 0 && q->wait_recv.count == 0, );
    q->magic = kDeadMagic;
}

uint8_t ucQueueGetQueueType(QueueHandle_t q) {
    VK_ASSERT_RET(valid(q), 0);
    return q->type;
}

// A repeat take by the holder only deepens recursion, leaving count alone: two takes need two
// gives before the mutex is free.
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t q, TickType_t xTicksToWait) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(q) && q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX, pdFAIL);
    if (q->recursion > 0 && q->holder == K.current) {
        q->recursion++;
        return pdPASS;
    }
    BaseType_t r = receive(q, nullptr, xTicksToWait, true);
    if (r == pdPASS) q->recursion++;
    return r;
}

// A non-holder gets pdFAIL. Only the give that brings recursion to 0 releases the mutex, with a
// zero wait.
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t q) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(q) && q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX, pdFAIL);
    if (q->recursion == 0 || q->holder != K.current) return pdFAIL;
    if (--q->recursion == 0) return xQueueGenericSend(q, nullptr, 0, queueSEND_TO_BACK);
    return pdPASS;
}

// Returns null for invalid handles and non-mutex queues as well as for a free mutex.
TaskHandle_t xQueueGetMutexHolder(QueueHandle_t q) {
    if (!valid(q) || !is_mutex(q)) return nullptr;
    return q->holder;
}

TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t q) {
    return xQueueGetMutexHolder(q);
}

}  // extern "C"
