/**
 * @file lv_init.h
 */
#ifndef LV_INIT_H
#define LV_INIT_H

#include "misc/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Set up the library (global lock, timers, file-system table). Calling it twice does nothing. */
void lv_init(void);
/** Delete every display and timer and drop registered drivers and hooks. */
void lv_deinit(void);
bool lv_is_initialized(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_INIT_H */
