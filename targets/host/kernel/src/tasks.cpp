// Task API of the host kernel: creation, deletion, delays, priorities,
// suspension, scheduler control, thread-local storage, notifications, and the
// port layer (critical sections, yields).
#include <cstring>

#include "kernel_internal.h"

using namespace vk;

namespace {

constexpr uint8_t kNotWaiting = 0;
constexpr uint8_t kWaiting = 1;
constexpr uint8_t kReceived = 2;

static_assert(sizeof(tskTaskControlBlock) <= sizeof(StaticTask_t), "StaticTask_t too small");
static_assert(alignof(tskTaskControlBlock) <= alignof(StaticTask_t), "StaticTask_t misaligned");

// A null handle means the calling task; K.current is itself null until the scheduler has a running
// task.
Tcb* task_or_current(TaskHandle_t h) {
    return h ? h : K.current;
}

bool valid(Tcb* t) {
    return t && t->magic == kTaskMagic;
}

// The idle loop reaps deleted tasks, then yields for as long as another task shares its level, and
// calls idle_advance only when it is alone there.
void idle_main(void*) {
    for (;;) {
        reap_zombies();
        if (K.ready[tskIDLE_PRIORITY].count > 1) {
            vPortYield();
            continue;
        }
        idle_advance();
    }
}

// Host estimate of the task's stack use: the deepest host stack seen at a
// preemption point, halved (x86-64 frames hold 8-byte slots where Thumb-2
// frames hold 4-byte ones), in words of the task's own stack.
UBaseType_t high_water(Tcb* t) {
    HostThread* h = t->host;
    // With no host thread, no stack sample, or a sample above the stack top, the whole depth is
    // reported as unused.
    if (!h || !h->stack_top || !h->deepest || h->deepest > h->stack_top) return t->stack_depth;
    uint64_t host_bytes = h->stack_top - h->deepest;
    // Example with a 4-byte StackType_t: 1000 host bytes become 500, then (500 + 3) / 4 = 125
    // words, so a 256-word task reports 131.
    uint64_t words = (host_bytes / 2 + sizeof(StackType_t) - 1) / sizeof(StackType_t);
    // An estimate that meets or passes the depth is clamped to 0 rather than wrapping the unsigned
    // result.
    return words >= t->stack_depth ? 0 : (UBaseType_t)(t->stack_depth - words);
}

}  // namespace

extern "C" {

// ---- tasks ------------------------------------------------------------------------
TaskHandle_t xTaskCreateStatic(TaskFunction_t pxTaskCode, const char* pcName, const uint32_t ulStackDepth,
                               void* pvParameters, UBaseType_t uxPriority, StackType_t* puxStackBuffer,
                               StaticTask_t* pxTaskBuffer) {
    VK_THREAD_API();
    VK_ASSERT_RET(puxStackBuffer != nullptr, nullptr);
    VK_ASSERT_RET(pxTaskBuffer != nullptr, nullptr);
    VK_ASSERT_RET(pxTaskCode != nullptr, nullptr);
    VK_ASSERT_RET(K.running, nullptr);  // tasks need a machine
    // An out-of-range priority is reported and then clamped to the top level instead of failing
    // the creation.
    if (uxPriority >= configMAX_PRIORITIES) {
        assert_fail(__FILE__, __LINE__);
        uxPriority = configMAX_PRIORITIES - 1;
    }
    auto* t = reinterpret_cast<Tcb*>(pxTaskBuffer);
    // Zeroing the whole block starts the notification slots, TLS pointers, flags and host pointer
    // cleared.
    std::memset(t, 0, sizeof *t);
    t->magic = kTaskMagic;
    t->state = TaskState::Ready;
    // Copying at most LEN-1 bytes leaves the last zeroed byte as terminator, so a long name is cut
    // but stays terminated.
    if (pcName) std::strncpy(t->name, pcName, configMAX_TASK_NAME_LEN - 1);
    t->priority = t->base_priority = uxPriority;
    list_item_init(&t->state_item, t);
    list_item_init(&t->event_item, t);
    t->stack = puxStackBuffer;
    t->stack_depth = ulStackDepth;
    t->code = pxTaskCode;
    t->param = pvParameters;
    t->number = ++K.task_counter;
    K.num_tasks++;
    task_thread_create(t);
    list_insert_end(&K.ready[t->priority], &t->state_item);
    // Before start, start_task tracks the highest priority created so far; with <=, the latest
    // task created at an equal level wins. scheduler_start_now runs it first.
    if (!K.scheduler_running && (!K.start_task || K.start_task->priority <= t->priority)) K.start_task = t;
    // Once running, a new task above the caller asks for a switch, which request_switch may defer
    // as yield_pending.
    if (K.scheduler_running && K.current && t->priority > K.current->priority) request_switch();
    api_exit();
    return t;
}

void vTaskDelete(TaskHandle_t xTaskToDelete) {
    VK_THREAD_API();
    Tcb* t = task_or_current(xTaskToDelete);
    VK_ASSERT_RET(valid(t), );
    // The idle task is never deleted, and a task may delete itself only while the scheduler is not
    // suspended, because task_delete then hands the CPU straight to another task.
    VK_ASSERT_RET(t != K.idle, );
    if (t == K.current) VK_ASSERT_RET(K.suspended == 0, );
    // When t is the caller, task_delete leaves through the thread exit and never returns here.
    task_delete(t);
    api_exit();
}

void vTaskDelay(const TickType_t xTicksToDelay) {
    VK_THREAD_API();
    // A zero delay is only a yield and never blocks.
    if (xTicksToDelay == 0) {
        vPortYield();
        return;
    }
    VK_ASSERT_RET(can_block(), );
    // A delay is always finite, portMAX_DELAY included.
    block_current_until(nullptr, K.tick + xTicksToDelay, true);
}

BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, const TickType_t xTimeIncrement) {
    VK_THREAD_API();
    VK_ASSERT_RET(pxPreviousWakeTime != nullptr, pdFALSE);
    VK_ASSERT_RET(xTimeIncrement > 0, pdFALSE);
    VK_ASSERT_RET(can_block(), pdFALSE);
    // The comparisons use the truncated TickType_t so that wrap-around is caught. Example: prev
    // 100, increment 50, now 120 gives wake 150 > now, a 30-tick delay; at now 160 no delay is
    // needed, so the call only yields and returns pdFALSE.
    const TickType_t now = (TickType_t)K.tick;
    const TickType_t prev = *pxPreviousWakeTime;
    const TickType_t wake = prev + xTimeIncrement;
    bool should_delay;
    if (now < prev)
        should_delay = wake < prev && wake > now;  // the tick wrapped since prev
    else
        should_delay = wake < prev || wake > now;
    *pxPreviousWakeTime = wake;
    if (should_delay) {
        // The 64-bit K.tick plus the wrapped difference keeps the delayed-list key from wrapping.
        block_current_until(nullptr, K.tick + (TickType_t)(wake - now), true);
        return pdTRUE;
    }
    vPortYield();
    return pdFALSE;
}

// A null handle is rejected here rather than meaning the caller.
BaseType_t xTaskAbortDelay(TaskHandle_t xTask) {
    VK_THREAD_API();
    Tcb* t = xTask;
    VK_ASSERT_RET(valid(t), pdFAIL);
    if (t->state != TaskState::Blocked) return pdFAIL;
    // unblock with timed_out true makes the woken call report failure; it also takes the task off
    // an event list if it waits on one.
    unblock(t, true);
    t->delay_aborted = true;
    api_exit();
    return pdPASS;
}

UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask) {
    Tcb* t = task_or_current(xTask);
    VK_ASSERT_RET(valid(t), 0);
    return t->priority;
}

UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask) {
    return uxTaskPriorityGet(xTask);
}

void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority) {
    VK_THREAD_API();
    if (uxNewPriority >= configMAX_PRIORITIES) {
        assert_fail(__FILE__, __LINE__);
        uxNewPriority = configMAX_PRIORITIES - 1;
    }
    Tcb* t = task_or_current(xTask);
    VK_ASSERT_RET(valid(t), );
    if (t->base_priority == uxNewPriority) return;
    bool yield = false;
    // A switch is needed when another task rises above the caller, or when the caller lowers
    // itself below its old base.
    if (t != K.current) {
        yield = K.current && uxNewPriority > K.current->priority;
    } else {
        yield = uxNewPriority < t->base_priority;
    }
    // While a mutex lends the task a higher priority, a lower base does not
    // take effect until the mutex is returned.
    bool inheriting = t->priority != t->base_priority;
    t->base_priority = uxNewPriority;
    // Example: base 2 lent 5 by a mutex; a new base of 3 leaves it at 5, while 6 takes effect at
    // once.
    if (!inheriting || uxNewPriority > t->priority) set_effective_priority(t, uxNewPriority);
    // Sets switch_pending directly rather than through request_switch.
    if (yield && K.scheduler_running) K.switch_pending = true;
    api_exit();
}

eTaskState eTaskGetState(TaskHandle_t xTask) {
    Tcb* t = xTask;
    if (!t) return eInvalid;
    // Checked before the live magic, so a deleted handle reports eDeleted instead of eInvalid.
    if (t->magic == kDeadMagic) return eDeleted;
    if (t->magic != kTaskMagic) return eInvalid;
    // The caller is reported as running whatever its state field says.
    if (t == K.current) return eRunning;
    switch (t->state) {
        case TaskState::Ready:
            return eReady;
        case TaskState::Blocked:
            return eBlocked;
        case TaskState::Suspended:
            return eSuspended;
        case TaskState::Deleted:
            return eDeleted;
    }
    return eInvalid;
}

void vTaskSuspend(TaskHandle_t xTaskToSuspend) {
    VK_THREAD_API();
    Tcb* t = task_or_current(xTaskToSuspend);
    VK_ASSERT_RET(valid(t), );
    // Leaving every list drops any delay or time-out, so a suspended task returns only through a
    // resume.
    list_remove(&t->state_item);
    list_remove(&t->event_item);
    t->state = TaskState::Suspended;
    // Clearing waiting slots makes a later notify skip the wake, since notify wakes only from the
    // waiting state.
    for (auto& s : t->notify_state) {
        if (s == kWaiting) s = kNotWaiting;
    }
    // A task suspending itself switches away at once.
    if (t == K.current && K.scheduler_running) {
        VK_ASSERT_RET(can_block(), );
        force_switch();
    }
}

void vTaskResume(TaskHandle_t xTaskToResume) {
    VK_THREAD_API();
    Tcb* t = xTaskToResume;
    VK_ASSERT_RET(valid(t), );
    if (t == K.current || t->state != TaskState::Suspended) return;
    // unblock readies the task with timed_out false and asks for a switch if it outranks the
    // caller.
    unblock(t, false);
    api_exit();
}

BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume) {
    VK_ISR_API();
    Tcb* t = xTaskToResume;
    VK_ASSERT_RET(valid(t), pdFALSE);
    if (t->state != TaskState::Suspended) return pdFALSE;
    // pdTRUE tells the interrupt that the resumed task outranks the interrupted one.
    return unblock(t, false) ? pdTRUE : pdFALSE;
}

void vTaskStartScheduler(void) {
    // Only the entry thread may start, and only once while the machine runs.
    VK_ASSERT_RET(K.running && !K.scheduler_running && tl_self == K.main_thread, );
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    configSTACK_DEPTH_TYPE depth = 0;
    vApplicationGetIdleTaskMemory(&tcb, &stack, &depth);
    // The idle task is created like any other, before scheduler_running is set.
    K.idle = xTaskCreateStatic(idle_main, "(-_-)", depth, nullptr, tskIDLE_PRIORITY, stack, tcb);
    VK_ASSERT_RET(K.idle != nullptr, );
    timers_start_task();
    // Control passes to the first task here; the entry thread stays parked.
    scheduler_start_now();
}

void vTaskEndScheduler(void) {
    vcpu_request_stop(VcpuStopHalt);
}

void vTaskSuspendAll(void) {
    if (in_isr()) assert_fail(__FILE__, __LINE__);
    K.suspended++;
}

BaseType_t xTaskResumeAll(void) {
    if (in_isr()) assert_fail(__FILE__, __LINE__);
    VK_ASSERT_RET(K.suspended > 0, pdFALSE);
    // Only the outermost resume with a running scheduler does any work.
    if (--K.suspended > 0 || !K.scheduler_running) return pdFALSE;
    // Ticks that arrived meanwhile are processed now, then any switch they or
    // the woken tasks asked for.
    process_pended_ticks();
    if (K.yield_pending) {
        K.yield_pending = false;
        K.switch_pending = true;
    }
    // pdTRUE only when a switch actually happened; otherwise the caller goes on after service.
    if (maybe_switch_now()) return pdTRUE;
    service();
    return pdFALSE;
}

BaseType_t xTaskGetSchedulerState(void) {
    if (!K.scheduler_running) return taskSCHEDULER_NOT_STARTED;
    return K.suspended ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

// A tick-count read costs time like a core register read, so a loop that
// spins on the tick count until a deadline gets there.
TickType_t xTaskGetTickCount(void) {
    // Charging virtual time means a loop polling the count still lets ticks arrive.
    vcpu_charge_ns(kTickReadNs);
    return (TickType_t)K.tick;
}

TickType_t xTaskGetTickCountFromISR(void) {
    vcpu_charge_ns(kTickReadNs);
    return (TickType_t)K.tick;
}

UBaseType_t uxTaskGetNumberOfTasks(void) {
    return K.num_tasks;
}

char* pcTaskGetName(TaskHandle_t xTaskToQuery) {
    Tcb* t = task_or_current(xTaskToQuery);
    VK_ASSERT_RET(valid(t), nullptr);
    return t->name;
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    return K.current;
}

TaskHandle_t xTaskGetIdleTaskHandle(void) {
    return K.idle;
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask) {
    Tcb* t = task_or_current(xTask);
    VK_ASSERT_RET(valid(t), 0);
    if (t == K.current) service();  // samples the current depth
    return high_water(t);
}

configSTACK_DEPTH_TYPE uxTaskGetStackHighWaterMark2(TaskHandle_t xTask) {
    return (configSTACK_DEPTH_TYPE)uxTaskGetStackHighWaterMark(xTask);
}

void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue) {
    Tcb* t = task_or_current(xTaskToSet);
    VK_ASSERT_RET(valid(t), );
    VK_ASSERT_RET(xIndex >= 0 && xIndex < configNUM_THREAD_LOCAL_STORAGE_POINTERS, );
    t->tls[xIndex] = pvValue;
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex) {
    Tcb* t = task_or_current(xTaskToQuery);
    if (!valid(t) || xIndex < 0 || xIndex >= configNUM_THREAD_LOCAL_STORAGE_POINTERS) return nullptr;
    return t->tls[xIndex];
}

// ---- notifications ------------------------------------------------------------
static BaseType_t notify(Tcb* t, UBaseType_t idx, uint32_t value, eNotifyAction action, uint32_t* prev,
                         bool* higher) {
    // The previous value is read before the action changes it.
    if (prev) *prev = t->notify_value[idx];
    // The state before this call decides both the without-overwrite case and whether to wake.
    uint8_t original = t->notify_state[idx];
    t->notify_state[idx] = kReceived;
    BaseType_t result = pdPASS;
    switch (action) {
        case eSetBits:
            t->notify_value[idx] |= value;
            break;
        case eIncrement:
            t->notify_value[idx]++;
            break;
        case eSetValueWithOverwrite:
            t->notify_value[idx] = value;
            break;
        case eSetValueWithoutOverwrite:
            // Fails if a notification is already pending, yet the slot still ends up received.
            if (original != kReceived)
                t->notify_value[idx] = value;
            else
                result = pdFAIL;
            break;
        case eNoAction:
            break;
        default:
            assert_fail(__FILE__, __LINE__);
            return pdFAIL;
    }
    *higher = false;
    // A task blocked on a queue or other event list is not woken by a notification, only one
    // waiting in the notify functions.
    if (original == kWaiting && t->state == TaskState::Blocked && !t->event_item.owner)
        *higher = unblock(t, false);
    return result;
}

BaseType_t xTaskGenericNotify(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, uint32_t ulValue,
                              eNotifyAction eAction, uint32_t* pulPreviousNotificationValue) {
    VK_THREAD_API();
    VK_ASSERT_RET(valid(xTaskToNotify), pdFAIL);
    VK_ASSERT_RET(uxIndexToNotify < configTASK_NOTIFICATION_ARRAY_ENTRIES, pdFAIL);
    bool higher;
    BaseType_t r =
        notify(xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue, &higher);
    api_exit();
    return r;
}

BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                     uint32_t ulValue, eNotifyAction eAction,
                                     uint32_t* pulPreviousNotificationValue,
                                     BaseType_t* pxHigherPriorityTaskWoken) {
    VK_ISR_API();
    VK_ASSERT_RET(valid(xTaskToNotify), pdFAIL);
    VK_ASSERT_RET(uxIndexToNotify < configTASK_NOTIFICATION_ARRAY_ENTRIES, pdFAIL);
    bool higher;
    BaseType_t r =
        notify(xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue, &higher);
    if (higher && pxHigherPriorityTaskWoken) *pxHigherPriorityTaskWoken = pdTRUE;
    return r;
}

void vTaskGenericNotifyGiveFromISR(TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify,
                                   BaseType_t* pxHigherPriorityTaskWoken) {
    (void)xTaskGenericNotifyFromISR(xTaskToNotify, uxIndexToNotify, 0, eIncrement, nullptr,
                                    pxHigherPriorityTaskWoken);
}

BaseType_t xTaskGenericNotifyWait(UBaseType_t uxIndexToWaitOn, uint32_t ulBitsToClearOnEntry,
                                  uint32_t ulBitsToClearOnExit, uint32_t* pulNotificationValue,
                                  TickType_t xTicksToWait) {
    VK_THREAD_API();
    VK_ASSERT_RET(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES, pdFAIL);
    Tcb* t = K.current;
    VK_ASSERT_RET(valid(t), pdFAIL);
    // A pending notification returns at once, and the entry bits are cleared only when the call
    // really waits.
    if (t->notify_state[uxIndexToWaitOn] != kReceived) {
        t->notify_value[uxIndexToWaitOn] &= ~ulBitsToClearOnEntry;
        t->notify_state[uxIndexToWaitOn] = kWaiting;
        // With zero ticks the call never blocks; it just reports what is pending.
        if (xTicksToWait > 0) block_current(nullptr, xTicksToWait);
    }
    if (pulNotificationValue) *pulNotificationValue = t->notify_value[uxIndexToWaitOn];
    BaseType_t r = pdFALSE;
    // After a time-out the slot is still waiting, so the call returns pdFALSE and leaves the exit
    // bits alone.
    if (t->notify_state[uxIndexToWaitOn] == kReceived) {
        t->notify_value[uxIndexToWaitOn] &= ~ulBitsToClearOnExit;
        r = pdTRUE;
    }
    // Either way the slot goes back to not waiting, which consumes the notification.
    t->notify_state[uxIndexToWaitOn] = kNotWaiting;
    return r;
}

uint32_t ulTaskGenericNotifyTake(UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit,
                                 TickType_t xTicksToWait) {
    VK_THREAD_API();
    VK_ASSERT_RET(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES, 0);
    Tcb* t = K.current;
    VK_ASSERT_RET(valid(t), 0);
    // Take tests the count, not the state, so it waits only while the count is zero.
    if (t->notify_value[uxIndexToWaitOn] == 0) {
        t->notify_state[uxIndexToWaitOn] = kWaiting;
        if (xTicksToWait > 0) block_current(nullptr, xTicksToWait);
    }
    uint32_t r = t->notify_value[uxIndexToWaitOn];
    // Example: count 3 without clear-on-exit returns 3 and leaves 2; with clear-on-exit it leaves
    // 0.
    if (r != 0) t->notify_value[uxIndexToWaitOn] = xClearCountOnExit ? 0 : r - 1;
    t->notify_state[uxIndexToWaitOn] = kNotWaiting;
    return r;
}

BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear) {
    Tcb* t = task_or_current(xTask);
    VK_ASSERT_RET(valid(t), pdFAIL);
    VK_ASSERT_RET(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES, pdFAIL);
    // Only a pending notification is cleared; a waiting or idle slot returns pdFAIL.
    if (t->notify_state[uxIndexToClear] != kReceived) return pdFAIL;
    t->notify_state[uxIndexToClear] = kNotWaiting;
    return pdPASS;
}

uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear,
                                       uint32_t ulBitsToClear) {
    Tcb* t = task_or_current(xTask);
    VK_ASSERT_RET(valid(t), 0);
    VK_ASSERT_RET(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES, 0);
    uint32_t r = t->notify_value[uxIndexToClear];
    t->notify_value[uxIndexToClear] &= ~ulBitsToClear;
    return r;
}

// ---- port layer -----------------------------------------------------------------
void vPortYield(void) {
    // Inside an active depth the yield is only recorded; otherwise maybe_switch may still decline,
    // for example while suspended or masked.
    if (K.active_depth) {
        K.switch_pending = true;
        return;
    }
    service();
    K.switch_pending = true;
    maybe_switch();
}

void vPortYieldFromISR(BaseType_t switch_required) {
    if (switch_required == pdFALSE) return;
    K.switch_pending = true;
    if (!K.active_depth) maybe_switch();
}

void vPortEnterCritical(void) {
    if (in_isr()) assert_fail(__FILE__, __LINE__);
    // Each entry sets the mask again and counts one more nesting level.
    K.basepri = configMAX_SYSCALL_INTERRUPT_PRIORITY;
    K.critical_nesting++;
}

void vPortExitCritical(void) {
    VK_ASSERT_RET(K.critical_nesting > 0, );
    // Only the outermost exit unmasks, through vcpu_set_basepri rather than a direct write.
    if (--K.critical_nesting == 0) vcpu_set_basepri(0);
}

uint32_t ulPortRaiseBASEPRI(void) {
    // Returns the previous mask so that vPortSetBASEPRI can restore it.
    uint32_t old = K.basepri;
    K.basepri = configMAX_SYSCALL_INTERRUPT_PRIORITY;
    return old;
}

void vPortSetBASEPRI(uint32_t value) {
    vcpu_set_basepri((uint8_t)value);
}

void vPortDisableInterrupts(void) {
    K.basepri = configMAX_SYSCALL_INTERRUPT_PRIORITY;
}

void vPortEnableInterrupts(void) {
    vcpu_set_basepri(0);
}

BaseType_t xPortIsInsideInterrupt(void) {
    return in_isr() ? pdTRUE : pdFALSE;
}

}  // extern "C"
