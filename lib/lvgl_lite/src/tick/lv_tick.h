/**
 * @file lv_tick.h
 * Millisecond time: either counted with lv_tick_inc() or read from a callback.
 */
#ifndef LV_TICK_H
#define LV_TICK_H

#include "../misc/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);

void lv_tick_inc(uint32_t tick_period);
uint32_t lv_tick_get(void);
/** Milliseconds since prev_tick, correct across the 32-bit wrap. */
uint32_t lv_tick_elaps(uint32_t prev_tick);
/** Wait ms through the delay callback, or spin on the tick if none is set. */
void lv_delay_ms(uint32_t ms);
void lv_tick_set_cb(lv_tick_get_cb_t cb);
void lv_delay_set_cb(lv_delay_cb_t cb);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_TICK_H */
