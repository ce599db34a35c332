// Software timers and the timer-service task "TimersSrv". Commands travel
// through the service task's queue, stamped with the tick at which they were
// issued, so a start that waited in the queue still counts from its own time.
#include "timers.h"

#include <cstring>

#include "kernel_internal.h"
#include "queue.h"

using namespace vk;

struct tmrTimerControl {
    uint32_t magic;
    const char* name;
    TickType_t period;
    void* id;
    TimerCallbackFunction_t callback;
    bool active;
    bool auto_reload;
    ListItem item;  // in the active list, value = expiry tick
};

static_assert(sizeof(tmrTimerControl) <= sizeof(StaticTimer_t), "StaticTimer_t too small");

namespace {

struct Command {
    BaseType_t id;
    TickType_t value;
    tmrTimerControl* timer;
    PendedFunction_t function;
    void* p1;
    uint32_t p2;
};

StaticQueue_t g_queue_mem;
uint8_t g_queue_storage[configTIMER_QUEUE_LENGTH * sizeof(Command)];
QueueHandle_t g_queue = nullptr;
List g_active;

bool valid(TimerHandle_t t) {
    return t && t->magic == kTimerMagic;
}

void arm(tmrTimerControl* t, uint64_t expiry) {
    list_remove(&t->item);
    t->item.value = expiry;
    t->active = true;
    list_insert_sorted(&g_active, &t->item);
}

void disarm(tmrTimerControl* t) {
    list_remove(&t->item);
    t->active = false;
}

// The 64-bit tick at which a 32-bit stamp was taken (stamps are never in the future).
uint64_t stamp_to_tick(TickType_t stamp) {
    return K.tick - (TickType_t)((TickType_t)K.tick - stamp);
}

// A timer whose expiry has passed: an auto-reload timer runs its callback once
// for every further period that has passed too, then once more after it is
// re-armed; a one-shot timer goes dormant first.
void expire(tmrTimerControl* t, uint64_t expiry) {
    list_remove(&t->item);
    if (t->auto_reload && t->period > 0) {
        uint64_t next = expiry + t->period;
        while (next <= K.tick) {
            t->callback(t);
            next += t->period;
        }
        arm(t, next);
    } else {
        t->active = false;
    }
    t->callback(t);
}

// A start that waited in the queue counts from its own time; if that makes it
// due already, it expires while the command is processed.
void start_from(tmrTimerControl* t, uint64_t command_tick) {
    uint64_t expiry = command_tick + t->period;
    if (expiry <= K.tick) {
        expire(t, expiry);
        return;
    }
    arm(t, expiry);
}

void process(const Command& c) {
    if (c.id < 0) {
        c.function(c.p1, c.p2);
        return;
    }
    tmrTimerControl* t = c.timer;
    if (!valid(t)) return;
    switch (c.id) {
        case tmrCOMMAND_START:
        case tmrCOMMAND_START_DONT_TRACE:
        case tmrCOMMAND_RESET:
        case tmrCOMMAND_START_FROM_ISR:
        case tmrCOMMAND_RESET_FROM_ISR:
            start_from(t, stamp_to_tick(c.value));
            break;
        case tmrCOMMAND_STOP:
        case tmrCOMMAND_STOP_FROM_ISR:
            disarm(t);
            break;
        case tmrCOMMAND_CHANGE_PERIOD:
        case tmrCOMMAND_CHANGE_PERIOD_FROM_ISR:
            VK_ASSERT_RET(c.value > 0, );
            t->period = c.value;
            arm(t, K.tick + t->period);
            break;
        case tmrCOMMAND_DELETE:
            disarm(t);
            break;
        default:
            break;
    }
}

// As in FreeRTOS: one expired timer at a time, then every queued command,
// so a callback that stops, resets or deletes another timer due at the same
// tick (or pends a call) takes effect before that timer is looked at.
void timer_task_main(void*) {
    Command c;
    for (;;) {
        auto* next = static_cast<tmrTimerControl*>(list_head(&g_active));
        if (next && next->item.value <= K.tick) {
            expire(next, next->item.value);
        } else {
            TickType_t wait = next ? (TickType_t)(next->item.value - K.tick) : portMAX_DELAY;
            if (xQueueReceive(g_queue, &c, wait) == pdPASS) process(c);
        }
        while (xQueueReceive(g_queue, &c, 0) == pdPASS) process(c);
    }
}

BaseType_t post(const Command& c, BaseType_t* woken, TickType_t ticks, bool from_isr) {
    VK_ASSERT_RET(g_queue != nullptr, pdFAIL);
    if (from_isr) return xQueueGenericSendFromISR(g_queue, &c, woken, queueSEND_TO_BACK);
    // Before the scheduler runs nobody could empty the queue: never wait.
    if (!K.scheduler_running) ticks = 0;
    return xQueueGenericSend(g_queue, &c, ticks, queueSEND_TO_BACK);
}

}  // namespace

namespace vk {

void kernel_reset_objects() {
    list_init(&g_active);
    queue_create_raw(reinterpret_cast<QueueDefinition*>(&g_queue_mem), configTIMER_QUEUE_LENGTH,
                     sizeof(Command), g_queue_storage, queueQUEUE_TYPE_BASE);
    g_queue = reinterpret_cast<QueueHandle_t>(&g_queue_mem);
}

void timers_start_task() {
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    configSTACK_DEPTH_TYPE depth = 0;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &depth);
    K.timer_task = xTaskCreateStatic(timer_task_main, "TimersSrv", depth, nullptr, configTIMER_TASK_PRIORITY,
                                     stack, tcb);
    VK_ASSERT(K.timer_task != nullptr);
}

}  // namespace vk

extern "C" {

TimerHandle_t xTimerCreateStatic(const char* const pcTimerName, const TickType_t xTimerPeriodInTicks,
                                 const BaseType_t xAutoReload, void* const pvTimerID,
                                 TimerCallbackFunction_t pxCallbackFunction, StaticTimer_t* pxTimerBuffer) {
    VK_THREAD_API();
    VK_ASSERT_RET(pxTimerBuffer != nullptr, nullptr);
    VK_ASSERT_RET(xTimerPeriodInTicks > 0, nullptr);
    VK_ASSERT_RET(pxCallbackFunction != nullptr, nullptr);
    auto* t = reinterpret_cast<tmrTimerControl*>(pxTimerBuffer);
    std::memset(t, 0, sizeof *t);
    t->magic = kTimerMagic;
    t->name = pcTimerName;
    t->period = xTimerPeriodInTicks;
    t->auto_reload = xAutoReload != pdFALSE;
    t->id = pvTimerID;
    t->callback = pxCallbackFunction;
    list_item_init(&t->item, t);
    return t;
}

BaseType_t xTimerGenericCommand(TimerHandle_t xTimer, const BaseType_t xCommandID,
                                const TickType_t xOptionalValue, BaseType_t* const pxHigherPriorityTaskWoken,
                                const TickType_t xTicksToWait) {
    VK_ASSERT_RET(valid(xTimer), pdFAIL);
    Command c{};
    c.id = xCommandID;
    c.value = xOptionalValue;
    c.timer = xTimer;
    return post(c, pxHigherPriorityTaskWoken, xTicksToWait, xCommandID >= tmrFIRST_FROM_ISR_COMMAND);
}

BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t xFunctionToPend, void* pvParameter1,
                                         uint32_t ulParameter2, BaseType_t* pxHigherPriorityTaskWoken) {
    VK_ASSERT_RET(xFunctionToPend != nullptr, pdFAIL);
    Command c{};
    c.id = tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR;
    c.function = xFunctionToPend;
    c.p1 = pvParameter1;
    c.p2 = ulParameter2;
    return post(c, pxHigherPriorityTaskWoken, 0, true);
}

BaseType_t xTimerPendFunctionCall(PendedFunction_t xFunctionToPend, void* pvParameter1, uint32_t ulParameter2,
                                  TickType_t xTicksToWait) {
    VK_ASSERT_RET(xFunctionToPend != nullptr, pdFAIL);
    VK_ASSERT_RET(K.scheduler_running, pdFAIL);
    Command c{};
    c.id = tmrCOMMAND_EXECUTE_CALLBACK;
    c.function = xFunctionToPend;
    c.p1 = pvParameter1;
    c.p2 = ulParameter2;
    return post(c, nullptr, xTicksToWait, false);
}

void* pvTimerGetTimerID(const TimerHandle_t xTimer) {
    VK_ASSERT_RET(valid(xTimer), nullptr);
    return xTimer->id;
}

void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID) {
    VK_ASSERT_RET(valid(xTimer), );
    xTimer->id = pvNewID;
}

BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer) {
    VK_ASSERT_RET(valid(xTimer), pdFALSE);
    return xTimer->active ? pdTRUE : pdFALSE;
}

TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) {
    return K.timer_task;
}

const char* pcTimerGetName(TimerHandle_t xTimer) {
    VK_ASSERT_RET(valid(xTimer), nullptr);
    return xTimer->name;
}

void vTimerSetReloadMode(TimerHandle_t xTimer, const BaseType_t xAutoReload) {
    VK_ASSERT_RET(valid(xTimer), );
    xTimer->auto_reload = xAutoReload != pdFALSE;
}

BaseType_t xTimerGetReloadMode(TimerHandle_t xTimer) {
    VK_ASSERT_RET(valid(xTimer), pdFALSE);
    return xTimer->auto_reload ? pdTRUE : pdFALSE;
}

TickType_t xTimerGetPeriod(TimerHandle_t xTimer) {
    VK_ASSERT_RET(valid(xTimer), 0);
    return xTimer->period;
}

TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer) {
    VK_ASSERT_RET(valid(xTimer), 0);
    return (TickType_t)xTimer->item.value;
}

}  // extern "C"
