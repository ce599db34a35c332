/*
 * Wraps a kernel mutex, normal or recursive, in a heap object that also carries an event-loop
 * link. The kernel semaphore is built in place inside the object, so handle() is just the address
 * of the container and every call passes that address straight to the kernel. Acquire and release
 * choose the recursive or plain kernel call from the stored type. After a success they notify the
 * link: acquire with the Out event, release with the In event. Free requires the link to be
 * detached from any event loop first.
 */
#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/event_loop_link.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/mutex.h>
#include <semphr.h>
#include <task.h>

// The kernel semaphore storage lives inside the object, so creation needs no second allocation and
// the handle is simply the container's address.
struct MivoMutex {
    StaticSemaphore_t container;
    MivoEventLoopLink event_loop_link;
    MivoMutexType type;
};

namespace {
SemaphoreHandle_t handle(MivoMutex* mutex) {
    return (SemaphoreHandle_t)&mutex->container;
}
}  // namespace

extern "C" {

MivoMutex* mivo_mutex_alloc(MivoMutexType type) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    MivoMutex* mutex = (MivoMutex*)pvPortMalloc(sizeof(MivoMutex));
    SemaphoreHandle_t created = nullptr;
    if (type == MivoMutexTypeNormal) {
        created = xSemaphoreCreateMutexStatic(&mutex->container);
    } else if (type == MivoMutexTypeRecursive) {
        created = xSemaphoreCreateRecursiveMutexStatic(&mutex->container);
    } else {
        mivo_crash();
    }
    // Static creation returns the container's address on success; any other result, null included,
    // stops here.
    mivo_check(created == handle(mutex));
    mutex->type = type;
    return mutex;
}

void mivo_mutex_free(MivoMutex* mutex) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(mutex);
    mivo_check(mutex->event_loop_link.item_in == nullptr && mutex->event_loop_link.item_out == nullptr);
    vSemaphoreDelete(handle(mutex));
    vPortFree(mutex);
}

MivoStatus mivo_mutex_acquire(MivoMutex* mutex, uint32_t timeout) {
    mivo_check(mutex);
    if (mivo_kernel_is_irq()) return MivoStatusErrorISR;
    BaseType_t taken = (mutex->type == MivoMutexTypeRecursive) ? xSemaphoreTakeRecursive(handle(mutex), timeout)
                                                                : xSemaphoreTake(handle(mutex), timeout);
    if (taken != pdPASS) {
        // A zero timeout is a poll, so failure then means the mutex was busy (resource error);
        // with a real wait it means the time ran out.
        return timeout != 0U ? MivoStatusErrorTimeout : MivoStatusErrorResource;
    }
    mivo_event_loop_link_notify(&mutex->event_loop_link, MivoEventLoopEventOut);
    return MivoStatusOk;
}

MivoStatus mivo_mutex_release(MivoMutex* mutex) {
    mivo_check(mutex);
    if (mivo_kernel_is_irq()) return MivoStatusErrorISR;
    // Only the holder may give a mutex back; the kernel would treat anything
    // else as corruption.
    if (xSemaphoreGetMutexHolder(handle(mutex)) != xTaskGetCurrentTaskHandle()) {
        return MivoStatusErrorResource;
    }
    // The give must match the take: a recursive mutex taken N times needs N releases, and the
    // holder stays the same until the last one.
    BaseType_t given = (mutex->type == MivoMutexTypeRecursive) ? xSemaphoreGiveRecursive(handle(mutex))
                                                                : xSemaphoreGive(handle(mutex));
    if (given != pdPASS) return MivoStatusErrorResource;
    mivo_event_loop_link_notify(&mutex->event_loop_link, MivoEventLoopEventIn);
    return MivoStatusOk;
}

void* mivo_mutex_get_owner(MivoMutex* mutex) {
    mivo_check(mutex);
    // From an interrupt or with interrupts masked, only the ISR variant of the holder query may be
    // used.
    if (mivo_kernel_is_irq_or_masked()) {
        return (void*)xSemaphoreGetMutexHolderFromISR(handle(mutex));
    }
    return (void*)xSemaphoreGetMutexHolder(handle(mutex));
}

}  // extern "C"
