/*
 * Wraps a FreeRTOS software timer in a heap-allocated MivoTimer that holds the timer's static
 * container, so each timer needs a single allocation. The timer ID points back to the MivoTimer,
 * and the shared timer_callback uses it to call the user's callback with its context. Start, stop
 * and delete are commands queued to the timer task, and each call waits without limit for room in
 * the queue. Free queues the memory release behind the delete, so the kernel is done with the
 * container before it goes. Every call except is_running must come from outside interrupts.
 */
#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/kernel.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/timer.h>
#include <timers.h>

struct MivoTimer {
    StaticTimer_t container;
    MivoTimerCallback cb_func;
    void* cb_context;
};

namespace {
// Valid only because alloc checks that xTimerCreateStatic returns exactly the container's address.
TimerHandle_t handle(MivoTimer* timer) {
    return (TimerHandle_t)&timer->container;
}

void timer_callback(TimerHandle_t handle) {
    // The ID was set to the owning MivoTimer when the timer was created in alloc.
    MivoTimer* timer = (MivoTimer*)pvTimerGetTimerID(handle);
    if (timer && timer->cb_func) timer->cb_func(timer->cb_context);
}

// Runs in the timer task after the delete command it queued behind, so the
// memory goes only once the kernel is done with the timer.
void timer_release(void* pointer, uint32_t unused) {
    (void)unused;
    vPortFree(pointer);
}
}  // namespace

extern "C" {

MivoTimer* mivo_timer_alloc(MivoTimerCallback callback, MivoTimerType type, void* context) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(callback);
    mivo_check(type == MivoTimerTypeOnce || type == MivoTimerTypePeriodic);
    MivoTimer* timer = (MivoTimer*)pvPortMalloc(sizeof(MivoTimer));
    timer->cb_func = callback;
    timer->cb_context = context;
    const UBaseType_t reload = (type == MivoTimerTypePeriodic) ? pdTRUE : pdFALSE;
    // The timer is created dormant with a period of one tick, and it does not run until start sets
    // its period.
    mivo_check(xTimerCreateStatic(nullptr, 1, reload, timer, timer_callback, &timer->container) == handle(timer));
    return timer;
}

void mivo_timer_free(MivoTimer* timer) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(timer);
    mivo_check(xTimerDelete(handle(timer), portMAX_DELAY) == pdPASS);
    // Both commands go through the same timer command queue, so timer_release runs only after the
    // delete has been processed.
    mivo_check(xTimerPendFunctionCall(timer_release, timer, 0, portMAX_DELAY) == pdPASS);
}

MivoStatus mivo_timer_start(MivoTimer* timer, uint32_t ticks) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(timer);
    mivo_check(ticks != MivoWaitForever);
    mivo_check(ticks > 0U);
    // xTimerChangePeriod also starts a dormant timer, so this one call both sets the period and
    // starts the timer. On a running timer it restarts the count from now.
    if (xTimerChangePeriod(handle(timer), ticks, portMAX_DELAY) != pdPASS) return MivoStatusErrorResource;
    return MivoStatusOk;
}

MivoStatus mivo_timer_stop(MivoTimer* timer) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(timer);
    mivo_check(xTimerStop(handle(timer), portMAX_DELAY) == pdPASS);
    return MivoStatusOk;
}

bool mivo_timer_is_running(MivoTimer* timer) {
    mivo_check(timer);
    // A one-shot timer reports inactive again once it has fired.
    return xTimerIsTimerActive(handle(timer)) != pdFALSE;
}

}  // extern "C"
