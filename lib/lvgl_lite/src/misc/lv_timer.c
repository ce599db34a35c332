/**
 * @file lv_timer.c
 * Timers live in one singly linked list, newest first. The handler walks it
 * from the head; if a callback creates or deletes a timer the walk starts over
 * (already-run timers are not due again, so nothing runs twice).
 */
#include "lv_timer.h"
#include "lv_log.h"
#include "../stdlib/lv_mem.h"
#include "../tick/lv_tick.h"
#include "../osal/lv_os.h"

/* Keeps every timer in one singly linked list headed by timer_head, and lv_timer_create pushes
   each new timer at the front. lv_timer_handler walks the list under the global lock and asks
   timer_exec to run each due timer. Create and delete set list_changed, and when a callback
   changes the list the walk restarts from the head. Afterwards the smallest remaining time among
   unpaused timers is returned. lv_timer_periodic_handler stores it in periodic_wait and skips
   calls until it elapses. */
static lv_timer_t * timer_head;
static bool timers_enabled = true;
/* Guards against lv_timer_handler being re-entered; a nested call returns 1 without running
   anything. */
static bool handler_running;
/* Set by create and delete; timer_exec clears it before each callback and reads it afterwards to
   learn whether the list moved. */
static bool list_changed;
static uint32_t periodic_last_tick;
static uint32_t periodic_wait;

LV_INTERNAL void lv_timer_core_deinit(void);

void lv_timer_core_deinit(void)
{
    while(timer_head) {
        lv_timer_t * next = timer_head->next;
        lv_free(timer_head);
        timer_head = next;
    }
    timers_enabled = true;
    handler_running = false;
    periodic_last_tick = 0;
    periodic_wait = 0;
}

lv_timer_t * lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void * user_data)
{
    lv_timer_t * t = lv_malloc_zeroed(sizeof(lv_timer_t));
    if(t == NULL) return NULL;
    t->period = period;
    t->timer_cb = timer_xcb;
    t->user_data = user_data;
    t->repeat_count = -1;
    t->auto_delete = 1;
    t->last_run = lv_tick_get();
    t->next = timer_head;
    timer_head = t;
    list_changed = true;
    return t;
}

lv_timer_t * lv_timer_create_basic(void) { return lv_timer_create(NULL, 500, NULL); }

void lv_timer_delete(lv_timer_t * timer)
{
    if(timer == NULL) return;
    /* Walks with a pointer to the link itself, so unlinking the head and an inner node are the
       same step; a timer not in the list is left in place and not freed. */
    lv_timer_t ** pp = &timer_head;
    while(*pp && *pp != timer) pp = &(*pp)->next;
    if(*pp == NULL) return;
    *pp = timer->next;
    lv_free(timer);
    list_changed = true;
}

void lv_timer_pause(lv_timer_t * timer) { timer->paused = 1; }

void lv_timer_resume(lv_timer_t * timer)
{
    timer->paused = 0;
    /* the periodic handler may be sleeping for LV_NO_TIMER_READY: wake it */
    periodic_wait = 0;
}

void lv_timer_set_cb(lv_timer_t * timer, lv_timer_cb_t timer_cb) { timer->timer_cb = timer_cb; }
void lv_timer_set_period(lv_timer_t * timer, uint32_t period) { timer->period = period; }

void lv_timer_ready(lv_timer_t * timer)
{
    /* Backdates last_run one tick past a full period: with period 100 at tick 1000 it becomes 899,
       elapsed is 101, and time_remaining gives 0. */
    timer->last_run = lv_tick_get() - timer->period - 1;
    periodic_wait = 0;
}

void lv_timer_set_repeat_count(lv_timer_t * timer, int32_t repeat_count) { timer->repeat_count = repeat_count; }
void lv_timer_set_auto_delete(lv_timer_t * timer, bool auto_delete) { timer->auto_delete = auto_delete; }
void lv_timer_set_user_data(lv_timer_t * timer, void * user_data) { timer->user_data = user_data; }
void * lv_timer_get_user_data(lv_timer_t * timer) { return timer->user_data; }
bool lv_timer_get_paused(lv_timer_t * timer) { return timer->paused; }
void lv_timer_reset(lv_timer_t * timer) { timer->last_run = lv_tick_get(); }
void lv_timer_enable(bool en) { timers_enabled = en; }
lv_timer_t * lv_timer_get_next(lv_timer_t * timer) { return timer ? timer->next : timer_head; }
uint32_t lv_timer_get_idle(void) { return 0; }

static uint32_t time_remaining(const lv_timer_t * t)
{
    uint32_t elapsed = lv_tick_elaps(t->last_run);
    return elapsed >= t->period ? 0 : t->period - elapsed;
}

/* Run t if due; true if the list changed under us. */
static bool timer_exec(lv_timer_t * t)
{
    if(t->paused || time_remaining(t) != 0) return false;
    /* A count of 0 still gets here, skips the callback, and is then deleted or paused below; -1 is
       never decremented, so that timer repeats forever. */
    int32_t original_repeat = t->repeat_count;
    if(t->repeat_count > 0) t->repeat_count--;
    /* Stamped before the callback, so a callback that calls lv_timer_reset or lv_timer_ready keeps
       its own setting. */
    t->last_run = lv_tick_get();
    list_changed = false;
    if(t->timer_cb && original_repeat != 0) t->timer_cb(t);
    if(list_changed) {
        /* t may be gone: look it up before touching it again */
        lv_timer_t * it = timer_head;
        while(it && it != t) it = it->next;
        if(it == NULL) return true;
    }
    bool changed = list_changed;
    if(t->repeat_count == 0) {
        if(t->auto_delete) {
            lv_timer_delete(t);
            changed = true;
        }
        else {
            t->paused = 1;
        }
    }
    return changed;
}

uint32_t lv_timer_handler(void)
{
    if(!timers_enabled || handler_running) return 1;
    lv_lock();
    handler_running = true;
    lv_timer_t * t = timer_head;
    while(t) {
        /* Read before running t, because timer_exec may free t. */
        lv_timer_t * next = t->next;
        if(timer_exec(t)) {
            t = timer_head;
            continue;
        }
        t = next;
    }
    uint32_t next_due = LV_NO_TIMER_READY;
    for(t = timer_head; t; t = t->next) {
        if(t->paused) continue;
        uint32_t r = time_remaining(t);
        if(r < next_due) next_due = r;
    }
    handler_running = false;
    lv_unlock();
    return next_due;
}

void lv_timer_periodic_handler(void)
{
    if(lv_tick_elaps(periodic_last_tick) >= periodic_wait) {
        periodic_wait = lv_timer_handler();
        periodic_last_tick = lv_tick_get();
    }
}

uint32_t lv_timer_handler_run_in_period(uint32_t period)
{
    static uint32_t last_tick;
    if(lv_tick_elaps(last_tick) >= period) {
        last_tick = lv_tick_get();
        return lv_timer_handler();
    }
    return 1;
}
