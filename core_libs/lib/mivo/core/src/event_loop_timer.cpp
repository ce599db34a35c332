// Timers of an event loop. Callers only queue requests; the loop applies
// them between callbacks, so a timer callback may start, stop or free any
// timer (itself included) without disturbing the list being walked.
#include <mivo/core/check.h>
#include <mivo/core/critical.h>
#include <mivo/core/kernel.h>
#include <mivo/core/memmgr.h>

#include "event_loop_i.h"

namespace {

// A timer holds at most one queued request; a newer one replaces an older one, except that nothing
// may follow a free.
enum : uint8_t {
    RequestNone = 0,
    RequestStart = 1,
    RequestStop = 2,
    RequestFree = 3,
};

// Ticks left before expiry, 0 once due; wrap-safe: start 0xFFFFFFF0, interval 0x30, now 0x10 gives
// elapsed 0x20 and 0x10 left.
uint32_t remaining(const MivoEventLoopTimer* timer, uint32_t now) {
    const uint32_t elapsed = now - timer->start_time;
    return elapsed < timer->interval ? timer->start_time + timer->interval - now : 0U;
}

// Valid only while in_list is set.
void list_remove(MivoEventLoop* loop, MivoEventLoopTimer* timer) {
    if (timer->list_prev) {
        timer->list_prev->list_next = timer->list_next;
    } else {
        loop->timer_list.head = timer->list_next;
    }
    if (timer->list_next) {
        timer->list_next->list_prev = timer->list_prev;
    } else {
        loop->timer_list.tail = timer->list_prev;
    }
    timer->list_prev = timer->list_next = nullptr;
    timer->in_list = false;
}

// Sorted by remaining time; equal times keep their start order.
void list_insert(MivoEventLoop* loop, MivoEventLoopTimer* timer) {
    mivo::CriticalSection critical;
    const uint32_t now = mivo_get_tick();
    const uint32_t mine = remaining(timer, now);
    MivoEventLoopTimer* after = loop->timer_list.tail;
    while (after && remaining(after, now) > mine) after = after->list_prev;
    timer->list_prev = after;
    timer->list_next = after ? after->list_next : loop->timer_list.head;
    if (timer->list_next) {
        timer->list_next->list_prev = timer;
    } else {
        loop->timer_list.tail = timer;
    }
    if (after) {
        after->list_next = timer;
    } else {
        loop->timer_list.head = timer;
    }
    timer->in_list = true;
}

void queue_remove(MivoEventLoop* loop, MivoEventLoopTimer* timer) {
    if (timer->queue_prev) {
        timer->queue_prev->queue_next = timer->queue_next;
    } else {
        loop->timer_queue.head = timer->queue_next;
    }
    if (timer->queue_next) {
        timer->queue_next->queue_prev = timer->queue_prev;
    } else {
        loop->timer_queue.tail = timer->queue_prev;
    }
    timer->queue_prev = timer->queue_next = nullptr;
}

void queue_append(MivoEventLoop* loop, MivoEventLoopTimer* timer) {
    timer->queue_next = nullptr;
    timer->queue_prev = loop->timer_queue.tail;
    if (loop->timer_queue.tail) {
        loop->timer_queue.tail->queue_next = timer;
    } else {
        loop->timer_queue.head = timer;
    }
    loop->timer_queue.tail = timer;
}

// Any earlier unapplied request is taken out and replaced, so a start followed by a stop before
// the loop runs only stops. The Timer flag wakes the loop to apply it.
void request(MivoEventLoopTimer* timer, uint8_t what) {
    mivo_check(timer);
    MivoEventLoop* loop = timer->owner;
    mivo_event_loop_check_owner(loop);
    if (timer->request != RequestNone) {
        // Nothing may follow a free: the memory is about to go.
        mivo_check(timer->request != RequestFree);
        queue_remove(loop, timer);
    }
    timer->request = what;
    queue_append(loop, timer);
    mivo_event_loop_set_flags(loop, MivoEventLoopFlagTimer);
}

}  // namespace

// Applies queued requests in order. Each timer leaves the sorted list first, so a start reinserts
// it with a fresh start time and interval, and a free releases it.
void mivo_event_loop_timer_apply_requests(MivoEventLoop* loop) {
    while (MivoEventLoopTimer* timer = loop->timer_queue.head) {
        queue_remove(loop, timer);
        if (timer->in_list) list_remove(loop, timer);
        switch (timer->request) {
        case RequestStart:
            timer->active = true;
            // The interval staged by start or restart takes effect only here.
            timer->interval = timer->next_interval;
            timer->start_time = mivo_get_tick();
            timer->request = RequestNone;
            list_insert(loop, timer);
            break;
        case RequestStop:
            timer->active = false;
            timer->request = RequestNone;
            break;
        case RequestFree:
            vPortFree(timer);
            break;
        default:
            mivo_crash();
        }
    }
}

// The head has the least time left, so its remaining time is the loop's timer wait.
uint32_t mivo_event_loop_timer_get_wait_time(MivoEventLoop* loop) {
    if (!loop->timer_list.head) return MivoWaitForever;
    return remaining(loop->timer_list.head, mivo_get_tick());
}

// Fires only the head timer and reports whether it did; a head with a queued stop or free is left
// for apply_requests instead of firing.
bool mivo_event_loop_timer_process_expired(MivoEventLoop* loop) {
    MivoEventLoopTimer* timer = loop->timer_list.head;
    if (!timer) return false;
    const uint32_t now = mivo_get_tick();
    const uint32_t elapsed = now - timer->start_time;
    if (elapsed < timer->interval) return false;
    if (timer->request == RequestStop || timer->request == RequestFree) return false;

    // The timer is reinserted or made inactive before its callback, so the callback may restart,
    // stop or free it through a normal request.
    list_remove(loop, timer);
    if (timer->periodic) {
        // Missed periods are skipped, the phase is kept.
        timer->start_time = timer->interval ? timer->start_time + (elapsed / timer->interval) * timer->interval : now;
        list_insert(loop, timer);
    } else {
        timer->active = false;
    }
    timer->callback(timer->context);
    return true;
}

extern "C" {

MivoEventLoopTimer* mivo_event_loop_timer_alloc(MivoEventLoop* loop, MivoEventLoopTimerCallback callback,
                                                MivoEventLoopTimerType type, void* context) {
    mivo_event_loop_check_owner(loop);
    mivo_check(callback);
    // Type values above periodic are rejected.
    mivo_check((uint32_t)type <= MivoEventLoopTimerTypePeriodic);
    MivoEventLoopTimer* timer = (MivoEventLoopTimer*)pvPortMalloc(sizeof(MivoEventLoopTimer));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == MivoEventLoopTimerTypePeriodic;
    return timer;
}

void mivo_event_loop_timer_free(MivoEventLoopTimer* timer) {
    request(timer, RequestFree);
}

void mivo_event_loop_timer_start(MivoEventLoopTimer* timer, uint32_t interval) {
    mivo_check(timer);
    mivo_event_loop_check_owner(timer->owner);
    mivo_check(timer->request != RequestFree);
    timer->next_interval = interval;
    request(timer, RequestStart);
}

void mivo_event_loop_timer_restart(MivoEventLoopTimer* timer) {
    mivo_check(timer);
    mivo_event_loop_check_owner(timer->owner);
    mivo_check(timer->request != RequestFree);
    // Restart reuses the interval of the last applied start.
    timer->next_interval = timer->interval;
    request(timer, RequestStart);
}

void mivo_event_loop_timer_stop(MivoEventLoopTimer* timer) {
    request(timer, RequestStop);
}

// Measured from the applied start time and interval, so a start still in the queue is not
// reflected yet.
uint32_t mivo_event_loop_timer_get_remaining_time(const MivoEventLoopTimer* timer) {
    mivo_check(timer);
    mivo_event_loop_check_owner(timer->owner);
    return remaining(timer, mivo_get_tick());
}

uint32_t mivo_event_loop_timer_get_interval(const MivoEventLoopTimer* timer) {
    mivo_check(timer);
    mivo_event_loop_check_owner(timer->owner);
    return timer->interval;
}

// active changes only when requests are applied or a one-shot timer fires, so it lags a queued
// start or stop.
bool mivo_event_loop_timer_is_running(const MivoEventLoopTimer* timer) {
    mivo_check(timer);
    mivo_event_loop_check_owner(timer->owner);
    return timer->active;
}

}  // extern "C"
