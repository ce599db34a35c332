/**
 * @file lv_os.h
 * Operating-system layer. The library only declares these calls; a port
 * library implements them (lvgl_lite_host_port over pthreads for host tests, the
 * firmware's own over its runtime). The library itself uses one mutex: the
 * global lock behind lv_lock()/lv_unlock().
 *
 * The record types are port-neutral handles by default. A port that wants its
 * own layout defines LV_OS_CUSTOM_INCLUDE (a header defining lv_thread_t,
 * lv_mutex_t and lv_thread_sync_t) when the library is built.
 */
#ifndef LV_OS_H
#define LV_OS_H

#include "../misc/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LV_OS_NONE 0
#define LV_OS_PTHREAD 1
#define LV_OS_FREERTOS 2
#define LV_OS_CMSIS_RTOS2 3
#define LV_OS_RTTHREAD 4
#define LV_OS_WINDOWS 5
#define LV_OS_MQX 6
#define LV_OS_CUSTOM 255

typedef enum {
    LV_THREAD_PRIO_LOWEST = 0,
    LV_THREAD_PRIO_LOW,
    LV_THREAD_PRIO_MID,
    LV_THREAD_PRIO_HIGH,
    LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

#ifdef LV_OS_CUSTOM_INCLUDE
#include LV_OS_CUSTOM_INCLUDE
#else
typedef struct {
    void * handle;                 /**< the port's thread object */
    void (*callback)(void * user_data);
    void * user_data;
} lv_thread_t;

typedef struct {
    void * handle;                 /**< the port's mutex object */
} lv_mutex_t;

typedef struct {
    void * sync_thread;            /**< waiting thread (port-defined), or NULL */
    bool sync_pending;             /**< a signal came before the wait */
    void * handle;                 /**< port's wake-up object */
} lv_thread_sync_t;
#endif

lv_result_t lv_thread_init(lv_thread_t * thread, const char * name, lv_thread_prio_t prio,
                           void (*callback)(void *), size_t stack_size, void * user_data);
lv_result_t lv_thread_delete(lv_thread_t * thread);
lv_result_t lv_mutex_init(lv_mutex_t * mutex);
lv_result_t lv_mutex_lock(lv_mutex_t * mutex);
lv_result_t lv_mutex_lock_isr(lv_mutex_t * mutex);
lv_result_t lv_mutex_unlock(lv_mutex_t * mutex);
lv_result_t lv_mutex_delete(lv_mutex_t * mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t * sync);
lv_result_t lv_thread_sync_wait(lv_thread_sync_t * sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t * sync);
lv_result_t lv_thread_sync_signal_isr(lv_thread_sync_t * sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t * sync);

/** Take the library's global lock (created by lv_init with lv_mutex_init). */
void lv_lock(void);
lv_result_t lv_lock_isr(void);
void lv_unlock(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_OS_H */
