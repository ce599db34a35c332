/*
 * Wraps a kernel binary or counting semaphore in a heap object with an event-loop link and its own
 * max_count, so free space is derived as max_count minus the kernel count. The exported contract
 * lets an event loop reach the link and poll levels: In is ready while the count is above zero,
 * Out while there is space. Acquire and release work from tasks and from interrupts, and after a
 * success they notify the link, acquire with Out and release with In. Free requires the link to be
 * detached first.
 */
#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/kernel.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/semaphore.h>
#include <semphr.h>
#include <task.h>

struct MivoSemaphore {
    StaticSemaphore_t container;
    MivoEventLoopLink event_loop_link;
    // Kept here because the kernel reports only the current count; for example max 4 with count 1
    // gives space 3.
    uint32_t max_count;
};

namespace {
SemaphoreHandle_t handle(MivoSemaphore* semaphore) {
    return (SemaphoreHandle_t)&semaphore->container;
}

MivoEventLoopLink* get_link(MivoEventLoopObject* object) {
    return &((MivoSemaphore*)object)->event_loop_link;
}

// Level query for the event loop; any event other than In or Out crashes.
bool get_level(MivoEventLoopObject* object, MivoEventLoopEvent event) {
    MivoSemaphore* semaphore = (MivoSemaphore*)object;
    if (event == MivoEventLoopEventIn) return mivo_semaphore_get_count(semaphore) > 0U;
    if (event == MivoEventLoopEventOut) return mivo_semaphore_get_space(semaphore) > 0U;
    mivo_crash();
}
}  // namespace

extern "C" {

const MivoEventLoopContract mivo_semaphore_event_loop_contract = {get_link, get_level};

MivoSemaphore* mivo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(max_count > 0U && initial_count <= max_count);
    MivoSemaphore* semaphore = (MivoSemaphore*)pvPortMalloc(sizeof(MivoSemaphore));
    SemaphoreHandle_t created;
    // A max of 1 uses a binary semaphore, which the kernel creates empty, so an initial count of 1
    // is given right after creation.
    if (max_count == 1U) {
        created = xSemaphoreCreateBinaryStatic(&semaphore->container);
        if (created && initial_count == 1U) xSemaphoreGive(created);
    } else {
        created = xSemaphoreCreateCountingStatic(max_count, initial_count, &semaphore->container);
    }
    mivo_check(created == handle(semaphore));
    semaphore->max_count = max_count;
    return semaphore;
}

void mivo_semaphore_free(MivoSemaphore* semaphore) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(semaphore);
    mivo_check(semaphore->event_loop_link.item_in == nullptr && semaphore->event_loop_link.item_out == nullptr);
    vSemaphoreDelete(handle(semaphore));
    vPortFree(semaphore);
}

MivoStatus mivo_semaphore_acquire(MivoSemaphore* semaphore, uint32_t timeout) {
    mivo_check(semaphore);
    if (mivo_kernel_is_irq()) {
        // An interrupt cannot block, so only a zero timeout is accepted there.
        if (timeout != 0U) return MivoStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if (xSemaphoreTakeFromISR(handle(semaphore), &woken) != pdPASS) return MivoStatusErrorResource;
        mivo_event_loop_link_notify(&semaphore->event_loop_link, MivoEventLoopEventOut);
        // Asks for a context switch on leaving the interrupt if the take woke a higher-priority
        // task.
        portYIELD_FROM_ISR(woken);
        return MivoStatusOk;
    }
    if (xSemaphoreTake(handle(semaphore), timeout) != pdPASS) {
        // Timeout 0 is a poll: failure is a resource error, otherwise it is a timeout.
        return timeout != 0U ? MivoStatusErrorTimeout : MivoStatusErrorResource;
    }
    mivo_event_loop_link_notify(&semaphore->event_loop_link, MivoEventLoopEventOut);
    return MivoStatusOk;
}

MivoStatus mivo_semaphore_release(MivoSemaphore* semaphore) {
    mivo_check(semaphore);
    if (mivo_kernel_is_irq()) {
        BaseType_t woken = pdFALSE;
        if (xSemaphoreGiveFromISR(handle(semaphore), &woken) != pdPASS) return MivoStatusErrorResource;
        mivo_event_loop_link_notify(&semaphore->event_loop_link, MivoEventLoopEventIn);
        portYIELD_FROM_ISR(woken);
        return MivoStatusOk;
    }
    // Giving when the count already equals max_count fails and is reported as a resource error.
    if (xSemaphoreGive(handle(semaphore)) != pdPASS) return MivoStatusErrorResource;
    mivo_event_loop_link_notify(&semaphore->event_loop_link, MivoEventLoopEventIn);
    return MivoStatusOk;
}

uint32_t mivo_semaphore_get_count(MivoSemaphore* semaphore) {
    mivo_check(semaphore);
    if (mivo_kernel_is_irq_or_masked()) {
        return (uint32_t)uxSemaphoreGetCountFromISR(handle(semaphore));
    }
    return (uint32_t)uxSemaphoreGetCount(handle(semaphore));
}

uint32_t mivo_semaphore_get_space(MivoSemaphore* semaphore) {
    mivo_assert(semaphore);
    if (mivo_kernel_is_irq_or_masked()) {
        // Reads the count inside an interrupt-safe critical section, then subtracts it from
        // max_count.
        UBaseType_t mask = taskENTER_CRITICAL_FROM_ISR();
        uint32_t space = semaphore->max_count - (uint32_t)uxSemaphoreGetCountFromISR(handle(semaphore));
        taskEXIT_CRITICAL_FROM_ISR(mask);
        return space;
    }
    return semaphore->max_count - (uint32_t)uxSemaphoreGetCount(handle(semaphore));
}

}  // extern "C"
