/*
 * Wraps a statically created FreeRTOS event group in one heap block together with an event-loop
 * link, so a flag can be waited on directly or watched by an event loop. Set notifies In
 * readiness; clear and a successful wait notify Out readiness through the link. Set, clear and get
 * choose the interrupt or task form of each kernel call by context, while alloc, free and wait
 * must come from a task.
 */
#include <FreeRTOS.h>
#include <event_groups.h>
#include <mivo/core/check.h>
#include <mivo/core/event_flag.h>
#include <mivo/core/event_loop_link.h>
#include <mivo/core/kernel.h>
#include <mivo/core/memmgr.h>

struct MivoEventFlag {
    StaticEventGroup_t container;
    MivoEventLoopLink event_loop_link;
};

namespace {
// The event group lives inside the object, so its handle is just its address and no second
// allocation is needed.
EventGroupHandle_t handle(MivoEventFlag* flag) {
    return (EventGroupHandle_t)&flag->container;
}
}  // namespace

extern "C" {

MivoEventFlag* mivo_event_flag_alloc(void) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    MivoEventFlag* flag = (MivoEventFlag*)pvPortMalloc(sizeof(MivoEventFlag));
    // The static create returns the handle of the buffer it was given, so the check confirms
    // creation succeeded.
    mivo_check(xEventGroupCreateStatic(&flag->container) == handle(flag));
    return flag;
}

void mivo_event_flag_free(MivoEventFlag* flag) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(flag);
    // A flag still subscribed to an event loop cannot be freed: the loop's item would be left
    // pointing at released memory.
    mivo_check(flag->event_loop_link.item_in == nullptr && flag->event_loop_link.item_out == nullptr);
    vEventGroupDelete(handle(flag));
    vPortFree(flag);
}

uint32_t mivo_event_flag_set(MivoEventFlag* flag, uint32_t flags) {
    mivo_check(flag);
    mivo_check((flags & MIVO_EVENT_FLAG_INVALID_BITS) == 0U);
    uint32_t result;
    if (mivo_kernel_is_irq()) {
        // The kernel runs a set from an interrupt later, in its timer task.
        BaseType_t woken = pdFALSE;
        if (xEventGroupSetBitsFromISR(handle(flag), flags, &woken) != pdPASS) {
            result = (uint32_t)MivoStatusErrorResource;
        } else {
            result = flags;
            portYIELD_FROM_ISR(woken);
        }
    } else {
        // The kernel returns the bits as they are when the call returns; a waiter that clears on
        // exit may already have taken them, leaving result & flags at 0 and sending no In
        // notification.
        result = (uint32_t)xEventGroupSetBits(handle(flag), flags);
    }
    if (result & flags) {
        mivo_event_loop_link_notify(&flag->event_loop_link, MivoEventLoopEventIn);
    }
    return result;
}

uint32_t mivo_event_flag_clear(MivoEventFlag* flag, uint32_t flags) {
    mivo_check(flag);
    mivo_check((flags & MIVO_EVENT_FLAG_INVALID_BITS) == 0U);
    uint32_t result;
    if (mivo_kernel_is_irq()) {
        // The interrupt clear is deferred too, so the bits are read first to return the pre-clear
        // value, as the task form does.
        result = (uint32_t)xEventGroupGetBitsFromISR(handle(flag));
        if (xEventGroupClearBitsFromISR(handle(flag), flags) != pdPASS) {
            result = (uint32_t)MivoStatusErrorResource;
        } else {
            portYIELD_FROM_ISR(pdTRUE);
        }
    } else {
        result = (uint32_t)xEventGroupClearBits(handle(flag), flags);
    }
    // Out is notified only when at least one requested bit was set before the clear.
    if (result & flags) {
        mivo_event_loop_link_notify(&flag->event_loop_link, MivoEventLoopEventOut);
    }
    return result;
}

uint32_t mivo_event_flag_get(MivoEventFlag* flag) {
    mivo_check(flag);
    if (mivo_kernel_is_irq()) return (uint32_t)xEventGroupGetBitsFromISR(handle(flag));
    return (uint32_t)xEventGroupGetBits(handle(flag));
}

uint32_t mivo_event_flag_wait(MivoEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    mivo_check(!mivo_kernel_is_irq());
    mivo_check(flag);
    mivo_check((flags & MIVO_EVENT_FLAG_INVALID_BITS) == 0U);
    mivo_check(flags != 0U);
    // Bits are cleared on exit unless MivoFlagNoClear is given; MivoFlagWaitAll needs every bit in
    // flags rather than any one.
    const BaseType_t clear = (options & MivoFlagNoClear) ? pdFALSE : pdTRUE;
    const BaseType_t all = (options & MivoFlagWaitAll) ? pdTRUE : pdFALSE;
    uint32_t result = (uint32_t)xEventGroupWaitBits(handle(flag), flags, clear, all, timeout);
    // The kernel returns the bits even on timeout, so success is tested again: flags 0x3 with
    // WaitAll and result 0x1 is not met.
    const bool met = all ? ((result & flags) == flags) : ((result & flags) != 0U);
    if (!met) {
        // A zero timeout is a poll, so an unmet condition reports a resource error instead of a
        // timeout.
        return timeout != 0U ? (uint32_t)MivoStatusErrorTimeout : (uint32_t)MivoStatusErrorResource;
    }
    // A successful wait may have consumed bits, so an Out subscriber is woken.
    mivo_event_loop_link_notify(&flag->event_loop_link, MivoEventLoopEventOut);
    return result;
}

}  // extern "C"
