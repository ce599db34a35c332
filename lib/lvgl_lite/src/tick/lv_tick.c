/**
 * @file lv_tick.c
 */
#include "lv_tick.h"

/* Advanced only by lv_tick_inc and read only when no tick callback is set. */
static volatile uint32_t sys_time;
static lv_tick_get_cb_t tick_get_cb;
static lv_delay_cb_t delay_cb;

void lv_tick_inc(uint32_t tick_period) { sys_time += tick_period; }

uint32_t lv_tick_get(void)
{
    if(tick_get_cb) return tick_get_cb();
    return sys_time;
}

/* Unsigned subtraction wraps: prev_tick 0xFFFFFFF0 and a current tick of 0x10 give 0x20, that is
   32 ms. */
uint32_t lv_tick_elaps(uint32_t prev_tick) { return lv_tick_get() - prev_tick; }

void lv_delay_ms(uint32_t ms)
{
    if(delay_cb) {
        delay_cb(ms);
        return;
    }
    uint32_t start = lv_tick_get();
    /* This busy loop ends only if the tick moves, through the tick callback or lv_tick_inc called
       from elsewhere. */
    while(lv_tick_elaps(start) < ms) {
        /* nothing else to wait on without a delay hook */
    }
}

void lv_tick_set_cb(lv_tick_get_cb_t cb) { tick_get_cb = cb; }
void lv_delay_set_cb(lv_delay_cb_t cb) { delay_cb = cb; }
