// The event loop.
//
// Readiness travels from objects to the loop through their links: an object
// whose state changes queues its subscriber item on the loop's waiting list
// (a critical section, no allocation, fine in interrupts) and sets the Event
// bit in the loop thread's notification slot 2. The loop takes one item per
// pass, so a busy object cannot starve the others, the timers or the tick.
#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/critical.h>
#include <mivo/core/kernel.h>
#include <mivo/core/log.h>
#include <mivo/core/memmgr.h>
#include <task.h>

#include "event_loop_i.h"

#define TAG "MivoEventLoop"

namespace {

// Index of the task-notification slot that carries the loop's wake-up flags; allocation clears it
// and the run loop waits on it.
constexpr UBaseType_t kLoopIndex = 2;

// Appends at the tail so items are served in the order they became ready; callers hold a critical
// section because interrupts append too.
void waiting_append(MivoEventLoop* loop, MivoEventLoopItem* item) {
    item->wait_next = nullptr;
    item->wait_prev = loop->waiting_list.tail;
    if (loop->waiting_list.tail) {
        loop->waiting_list.tail->wait_next = item;
    } else {
        loop->waiting_list.head = item;
    }
    loop->waiting_list.tail = item;
    item->waiting = true;
}

// Unlinks an item from anywhere in the doubly linked list in constant time and marks it not
// waiting, so a later notify queues it again.
void waiting_remove(MivoEventLoop* loop, MivoEventLoopItem* item) {
    if (item->wait_prev) {
        item->wait_prev->wait_next = item->wait_next;
    } else {
        loop->waiting_list.head = item->wait_next;
    }
    if (item->wait_next) {
        item->wait_next->wait_prev = item->wait_prev;
    } else {
        loop->waiting_list.tail = item->wait_prev;
    }
    item->wait_prev = item->wait_next = nullptr;
    item->waiting = false;
}

// The subscription map is a singly linked list searched linearly; subscribe uses it to allow one
// item per object and loop.
MivoEventLoopItem* map_find(MivoEventLoop* loop, MivoEventLoopObject* object) {
    for (MivoEventLoopItem* item = loop->tree; item; item = item->map_next) {
        if (item->object == object) return item;
    }
    return nullptr;
}

// Walks a pointer to each link rather than to each node, so removing the head needs no special
// case; returns nullptr when the object has no item.
MivoEventLoopItem* map_remove(MivoEventLoop* loop, MivoEventLoopObject* object) {
    for (MivoEventLoopItem** link = &loop->tree; *link; link = &(*link)->map_next) {
        if ((*link)->object == object) {
            MivoEventLoopItem* item = *link;
            *link = item->map_next;
            item->map_next = nullptr;
            return item;
        }
    }
    return nullptr;
}

// The masked bits of event hold In or Out; the Once and Edge flags tested elsewhere sit outside
// the mask.
MivoEventLoopEvent direction(const MivoEventLoopItem* item) {
    return (MivoEventLoopEvent)(item->event & MivoEventLoopEventMask);
}

// Picks the object's In or Out slot; any other direction halts the system.
MivoEventLoopItem** link_slot(MivoEventLoopLink* link, MivoEventLoopEvent dir) {
    if (dir == MivoEventLoopEventIn) return &link->item_in;
    if (dir == MivoEventLoopEventOut) return &link->item_out;
    mivo_crash();
}

// Detaches the item from the map and from its object's link. Call inside a
// critical section.
void detach_subscription(MivoEventLoop* loop, MivoEventLoopItem* item) {
    MivoEventLoopItem** slot = link_slot(item->contract->get_link(item->object), direction(item));
    // The slot must still point to this item; anything else means the map and the object's link
    // disagree.
    mivo_check(*slot == item);
    *slot = nullptr;
    (void)loop;
}

// Serves one waiting item per call. Edge items always run their callback; level items run only
// while the contract reports the level, and are queued again behind the others if it is still set
// afterwards. An item that lost its owner during the callback is released here.
void process_waiting_item(MivoEventLoop* loop) {
    MivoEventLoopItem* item;
    {
        // A one-shot item leaves the list and its object's link in the same
        // critical section: an interrupt in between would queue it again, and
        // it would then be released while still listed.
        mivo::CriticalSection critical;
        item = loop->waiting_list.head;
        if (item) {
            waiting_remove(loop, item);
            if (item->event & MivoEventLoopEventFlagOnce) {
                mivo_check(map_remove(loop, item->object) == item);
                detach_subscription(loop, item);
                item->owner = nullptr;
            }
        }
    }
    if (!item) return;

    // current_item lets unsubscribe, called from inside the callback, leave this item for the loop
    // to free.
    loop->current_item = item;
    MivoEventLoopProcessStatus status = MivoEventLoopProcessStatusComplete;
    const MivoEventLoopEvent dir = direction(item);
    // An edge item is delivered without asking the level, because the notify itself was the event.
    if (item->event & MivoEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else if (item->contract->get_level(item->object, dir)) {
        item->callback(item->object, item->callback_context);
        // An item that was unsubscribed in its callback is not asked again:
        // its object may already be gone.
        if (item->owner && item->contract->get_level(item->object, dir)) {
            status = MivoEventLoopProcessStatusIncomplete;
        }
    }
    loop->current_item = nullptr;
    // A null owner means a one-shot item or an unsubscribe during the callback; either way the
    // loop is the last holder.
    if (item->owner == nullptr) status = MivoEventLoopProcessStatusFreeLater;

    if (status == MivoEventLoopProcessStatusIncomplete) {
        mivo_event_loop_item_notify(item);
    } else if (status == MivoEventLoopProcessStatusFreeLater) {
        vPortFree(item);
    }

    bool more;
    {
        mivo::CriticalSection critical;
        more = loop->waiting_list.head != nullptr;
    }
    // Only one item is served per wake-up, so the Event flag is set again while others remain; the
    // next pass then serves them.
    if (more) mivo_event_loop_set_flags(loop, MivoEventLoopFlagEvent);
}

// Drains the whole queue one node per critical section, so callbacks run with interrupts enabled
// and may pend further callbacks, which this same call then runs.
void process_pending(MivoEventLoop* loop) {
    for (;;) {
        MivoEventLoopPendingNode* node;
        {
            mivo::CriticalSection critical;
            node = loop->pending_queue.head;
            if (node) {
                loop->pending_queue.head = node->next;
                // Emptying the queue must clear the tail too, or the next pend would link onto a
                // freed node.
                if (!node->next) loop->pending_queue.tail = nullptr;
            }
        }
        if (!node) return;
        node->callback(node->context);
        vPortFree(node);
    }
}

void process_custom(MivoEventLoop* loop) {
    if (!loop->custom.callback) return;
    uint32_t events;
    {
        mivo::CriticalSection critical;
        // Read and reset together, so bits posted during the callback wait for the next pass
        // instead of being lost.
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    // The whole set goes to the callback, also when it is empty: a post of
    // no bits is still a wake-up the owner asked for.
    loop->custom.callback(events, loop->custom.context);
}

// Time until the next tick is due, 0 when overdue; the unsigned subtraction holds across tick
// wraparound. Interval 100, prev_time 50, now 120: elapsed 70, wait 30.
uint32_t tick_wait_time(MivoEventLoop* loop) {
    if (!loop->tick.callback) return MivoWaitForever;
    const uint32_t elapsed = mivo_get_tick() - loop->tick.prev_time;
    return elapsed < loop->tick.interval ? loop->tick.interval - elapsed : 0U;
}

void process_tick(MivoEventLoop* loop) {
    if (!loop->tick.callback) return;
    if (mivo_get_tick() - loop->tick.prev_time >= loop->tick.interval) {
        // Advancing by exactly one interval keeps the tick's phase; after a stall the wait is 0,
        // so later passes catch up one tick each.
        loop->tick.prev_time += loop->tick.interval;
        loop->tick.callback(loop->tick.callback_context);
    }
}

}  // namespace

// Run, free, subscribe, unsubscribe, the tick and custom-callback setters and all timer calls
// require the thread that allocated the loop.
void mivo_event_loop_check_owner(const MivoEventLoop* loop) {
    mivo_check(loop);
    mivo_check(loop->thread_id == mivo_thread_get_current_id());
}

// Bits are ORed in, so flags from several senders accumulate until the loop's wait clears them;
// the interrupt form is used whenever interrupts are masked, and may request a context switch on
// exit.
void mivo_event_loop_set_flags(MivoEventLoop* loop, uint32_t flags) {
    TaskHandle_t task = (TaskHandle_t)loop->thread_id;
    if (mivo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        (void)xTaskNotifyIndexedFromISR(task, kLoopIndex, flags, eSetBits, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        (void)xTaskNotifyIndexed(task, kLoopIndex, flags, eSetBits);
    }
}

extern "C" {

MivoEventLoop* mivo_event_loop_alloc(void) {
    MivoThread* thread = mivo_thread_get_current();
    mivo_check(thread);
    MivoEventLoop* loop = (MivoEventLoop*)pvPortMalloc(sizeof(MivoEventLoop));
    // The loop is bound to the allocating thread, whose slot is reset so stale bits do not wake
    // the first run.
    loop->thread_id = mivo_thread_get_current_id();
    loop->state = MivoEventLoopStateStopped;
    (void)xTaskNotifyStateClearIndexed(nullptr, kLoopIndex);
    (void)ulTaskNotifyValueClearIndexed(nullptr, kLoopIndex, 0xFFFFFFFFU);
    // An existing signal handler is kept; otherwise an exit signal to the thread stops this loop.
    if (mivo_thread_get_signal_callback(thread) == nullptr) {
        mivo_thread_set_signal_callback(thread, mivo_event_loop_signal_callback, loop);
    }
    return loop;
}

void mivo_event_loop_free(MivoEventLoop* loop) {
    mivo_event_loop_check_owner(loop);
    mivo_check(loop->state == MivoEventLoopStateStopped);
    MivoThread* thread = mivo_thread_get_current();
    // The handler is removed only if it still belongs to this loop.
    if (thread && mivo_thread_get_signal_callback(thread) == mivo_event_loop_signal_callback &&
        mivo_thread_get_signal_context(thread) == loop) {
        mivo_thread_set_signal_callback(thread, nullptr, nullptr);
    }
    // Queued timer requests are applied first so freed timers are released; afterwards every timer
    // must be stopped or freed, and no item may still be waiting.
    mivo_event_loop_timer_apply_requests(loop);
    mivo_check(loop->timer_list.head == nullptr);
    mivo_check(loop->waiting_list.head == nullptr);

    // Each remaining subscription is unlinked from its object inside a critical section, so an
    // interrupt notify cannot reach an item about to be freed.
    while (loop->tree) {
        MivoEventLoopItem* item = loop->tree;
        {
            mivo::CriticalSection critical;
            loop->tree = item->map_next;
            detach_subscription(loop, item);
        }
        vPortFree(item);
    }
    while (loop->pending_queue.head) {
        MivoEventLoopPendingNode* node = loop->pending_queue.head;
        loop->pending_queue.head = node->next;
        vPortFree(node);
    }

    uint32_t flags = 0;
    // Wake-up bits still in the slot are consumed with a zero wait and logged at debug level.
    if (xTaskNotifyWaitIndexed(kLoopIndex, 0, 0xFFFFFFFFU, &flags, 0) == pdTRUE && flags) {
        mivo_log_print_format(MivoLogLevelDebug, TAG, "Some events were not processed: 0x%lx", (unsigned long)flags);
    }
    vPortFree(loop);
}

// Each pass waits for a notification or until the nearer of the next timer expiry and the next
// tick; received bits are cleared, Stop returns at once, and the other flags are handled in a
// fixed order before timers and tick.
void mivo_event_loop_run(MivoEventLoop* loop) {
    mivo_event_loop_check_owner(loop);
    if (loop->tick.callback) loop->tick.prev_time = mivo_get_tick();
    loop->state = MivoEventLoopStateRunning;

    for (;;) {
        const uint32_t timer_wait = mivo_event_loop_timer_get_wait_time(loop);
        const uint32_t tick_wait = tick_wait_time(loop);
        // A timer due in 20 ticks and a tick due in 50 give a wait of 20.
        const uint32_t wait = timer_wait < tick_wait ? timer_wait : tick_wait;

        uint32_t flags = 0;
        if (xTaskNotifyWaitIndexed(kLoopIndex, 0, MivoEventLoopFlagAll, &flags, wait) == pdTRUE) {
            if (flags & MivoEventLoopFlagStop) {
                loop->state = MivoEventLoopStateStopped;
                return;
            }
            if (flags & MivoEventLoopFlagEvent) process_waiting_item(loop);
            if (flags & MivoEventLoopFlagTimer) mivo_event_loop_timer_apply_requests(loop);
            if (flags & MivoEventLoopFlagPending) process_pending(loop);
            if (flags & MivoEventLoopFlagCustom) process_custom(loop);
        }

        // At most one timer callback runs per pass, and the tick runs only in a pass where no
        // timer fired.
        if (!mivo_event_loop_timer_process_expired(loop)) process_tick(loop);
    }
}

// Callable from other threads; the loop stops when it next wakes, before handling any other flag
// of that wake-up.
void mivo_event_loop_stop(MivoEventLoop* loop) {
    mivo_check(loop);
    mivo_event_loop_set_flags(loop, MivoEventLoopFlagStop);
}

MivoEventLoopState mivo_event_loop_get_state(MivoEventLoop* loop) {
    mivo_check(loop);
    return loop->state;
}

// Returns true only for MivoSignalExit, which it handles by stopping the loop.
bool mivo_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    mivo_assert(context);
    if (signal == MivoSignalExit) {
        mivo_event_loop_stop((MivoEventLoop*)context);
        return true;
    }
    return false;
}

void mivo_event_loop_subscribe_message_queue(MivoEventLoop* loop, MivoMessageQueue* queue, MivoEventLoopEvent event,
                                             MivoEventLoopEventCallback callback, void* context) {
    mivo_event_loop_object_subscribe(loop, queue, &mivo_message_queue_event_loop_contract, event, callback, context);
}

void mivo_event_loop_subscribe_semaphore(MivoEventLoop* loop, MivoSemaphore* semaphore, MivoEventLoopEvent event,
                                         MivoEventLoopEventCallback callback, void* context) {
    mivo_event_loop_object_subscribe(loop, semaphore, &mivo_semaphore_event_loop_contract, event, callback, context);
}

void mivo_event_loop_subscribe_stream_buffer(MivoEventLoop* loop, MivoStreamBuffer* buffer, MivoEventLoopEvent event,
                                             MivoEventLoopEventCallback callback, void* context) {
    mivo_event_loop_object_subscribe(loop, buffer, &mivo_stream_buffer_event_loop_contract, event, callback,
                                     context);
}

// Plugs a new item into the object's In or Out slot, which must be empty, and adds it to the map;
// a level item whose object is already ready is queued at once.
void mivo_event_loop_object_subscribe(MivoEventLoop* loop, MivoEventLoopObject* object,
                                      const MivoEventLoopContract* contract, MivoEventLoopEvent event,
                                      MivoEventLoopEventCallback callback, void* context) {
    mivo_event_loop_check_owner(loop);
    mivo_check(object);
    mivo_assert(contract);
    mivo_check(callback);
    const MivoEventLoopEvent dir = (MivoEventLoopEvent)(event & MivoEventLoopEventMask);
    if (dir != MivoEventLoopEventIn && dir != MivoEventLoopEventOut) mivo_crash();

    MivoEventLoopItem* item = (MivoEventLoopItem*)pvPortMalloc(sizeof(MivoEventLoopItem));
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;

    bool ready = false;
    {
        mivo::CriticalSection critical;
        mivo_check(map_find(loop, object) == nullptr);
        item->map_next = loop->tree;
        loop->tree = item;
        MivoEventLoopItem** slot = link_slot(contract->get_link(object), dir);
        mivo_check(*slot == nullptr);
        *slot = item;
        if (!(event & MivoEventLoopEventFlagEdge) && contract->get_level(object, dir)) {
            waiting_append(loop, item);
            ready = true;
        }
    }
    // Data that arrived before the subscription is not missed.
    if (ready) mivo_event_loop_set_flags(loop, MivoEventLoopFlagEvent);
}

// An item whose callback is running is only made ownerless and is freed by process_waiting_item
// afterwards; any other item is taken off the waiting list and freed here.
void mivo_event_loop_unsubscribe(MivoEventLoop* loop, MivoEventLoopObject* object) {
    mivo_event_loop_check_owner(loop);
    bool release_now;
    MivoEventLoopItem* item;
    {
        mivo::CriticalSection critical;
        item = map_remove(loop, object);
        mivo_check(item);
        mivo_check(item->owner == loop);
        detach_subscription(loop, item);
        if (item->waiting) waiting_remove(loop, item);
        release_now = item != loop->current_item;
        if (!release_now) item->owner = nullptr;
    }
    if (release_now) vPortFree(item);
}

void mivo_event_loop_set_custom_event_callback(MivoEventLoop* loop, MivoEventLoopCustomCallback callback,
                                               void* context) {
    mivo_event_loop_check_owner(loop);
    mivo_check(callback);
    bool pending;
    {
        mivo::CriticalSection critical;
        loop->custom.callback = callback;
        loop->custom.context = context;
        // Events posted before any callback existed are kept, and the Custom flag is set again so
        // they get delivered.
        pending = loop->custom.events != 0;
    }
    if (pending) mivo_event_loop_set_flags(loop, MivoEventLoopFlagCustom);
}

void mivo_event_loop_set_custom_event(MivoEventLoop* loop, uint32_t events) {
    mivo_check(loop);
    {
        mivo::CriticalSection critical;
        // Posts merge until the loop collects them, so posts of 0x1 and 0x4 before one pass reach
        // the callback once as 0x5.
        loop->custom.events |= events;
    }
    mivo_event_loop_set_flags(loop, MivoEventLoopFlagCustom);
}

void mivo_event_loop_tick_set(MivoEventLoop* loop, uint32_t interval, MivoEventLoopTickCallback callback,
                              void* context) {
    mivo_event_loop_check_owner(loop);
    mivo_check(callback == nullptr || interval > 0);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    // Timing restarts from now, so the first tick is one full interval away.
    loop->tick.prev_time = mivo_get_tick();
}

void mivo_event_loop_pend_callback(MivoEventLoop* loop, MivoEventLoopPendingCallback callback, void* context) {
    mivo_check(loop);
    mivo_check(callback);
    // Callable from other threads; the node is allocated before the critical section and freed by
    // the loop after its callback runs, or unrun by free.
    MivoEventLoopPendingNode* node = (MivoEventLoopPendingNode*)pvPortMalloc(sizeof(MivoEventLoopPendingNode));
    node->callback = callback;
    node->context = context;
    {
        mivo::CriticalSection critical;
        if (loop->pending_queue.tail) {
            loop->pending_queue.tail->next = node;
        } else {
            loop->pending_queue.head = node;
        }
        loop->pending_queue.tail = node;
    }
    mivo_event_loop_set_flags(loop, MivoEventLoopFlagPending);
}

// An item already waiting is not appended twice, but the Event flag is set on every notify.
void mivo_event_loop_item_notify(MivoEventLoopItem* item) {
    mivo_assert(item);
    MivoEventLoop* owner;
    {
        mivo::CriticalSection critical;
        mivo_assert(item->owner);
        owner = item->owner;
        if (!item->waiting) waiting_append(owner, item);
    }
    mivo_event_loop_set_flags(owner, MivoEventLoopFlagEvent);
}

// The critical section spans reading the slot and queuing, so unsubscribe, which clears slots
// under the same lock, cannot free the item in between.
void mivo_event_loop_link_notify(MivoEventLoopLink* link, MivoEventLoopEvent event) {
    mivo_assert(link);
    mivo::CriticalSection critical;
    if (event == MivoEventLoopEventIn) {
        if (link->item_in) mivo_event_loop_item_notify(link->item_in);
    } else if (event == MivoEventLoopEventOut) {
        if (link->item_out) mivo_event_loop_item_notify(link->item_out);
    } else {
        mivo_crash();
    }
}

}  // extern "C"
