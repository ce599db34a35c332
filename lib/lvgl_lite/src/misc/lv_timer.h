/**
 * @file lv_timer.h
 * Cooperative timers run by lv_timer_handler(); every redraw is one of them.
 */
#ifndef LV_TIMER_H
#define LV_TIMER_H

#include "lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_NO_TIMER_READY 0xFFFFFFFF

typedef void (*lv_timer_cb_t)(lv_timer_t * timer);

struct _lv_timer_t {
    uint32_t period;
    uint32_t last_run;
    lv_timer_cb_t timer_cb;
    void * user_data;
    int32_t repeat_count; /**< 1 once, -1 forever, n remaining runs */
    uint32_t paused : 1;
    uint32_t auto_delete : 1;
    lv_timer_t * next;
};

lv_timer_t * lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void * user_data);
/** A running timer with no callback (it does nothing until one is set) and period 500 ms. */
lv_timer_t * lv_timer_create_basic(void);
void lv_timer_delete(lv_timer_t * timer);
void lv_timer_pause(lv_timer_t * timer);
void lv_timer_resume(lv_timer_t * timer);
void lv_timer_set_cb(lv_timer_t * timer, lv_timer_cb_t timer_cb);
void lv_timer_set_period(lv_timer_t * timer, uint32_t period);
/** Make it due on the next handler pass. */
void lv_timer_ready(lv_timer_t * timer);
void lv_timer_set_repeat_count(lv_timer_t * timer, int32_t repeat_count);
void lv_timer_set_auto_delete(lv_timer_t * timer, bool auto_delete);
void lv_timer_set_user_data(lv_timer_t * timer, void * user_data);
void * lv_timer_get_user_data(lv_timer_t * timer);
bool lv_timer_get_paused(lv_timer_t * timer);
void lv_timer_reset(lv_timer_t * timer);
void lv_timer_enable(bool en);
lv_timer_t * lv_timer_get_next(lv_timer_t * timer);
/** Percent of the last period spent in timers (always 0 here: nothing measures it). */
uint32_t lv_timer_get_idle(void);

/**
 * Run every due timer under lv_lock(); returns ms until the next one is due
 * (LV_NO_TIMER_READY if none), or 1 when timers are disabled or it is re-entered.
 */
uint32_t lv_timer_handler(void);
/** lv_timer_handler(), but only once the time it last asked for has passed. */
void lv_timer_periodic_handler(void);
uint32_t lv_timer_handler_run_in_period(uint32_t period);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_TIMER_H */
