/**
 * @file lv_os.c
 * The global lock. The port decides whether its mutex is recursive; the
 * library never takes the lock twice on one thread.
 */
#include "lv_os.h"
#include "../misc/lv_log.h"

static lv_mutex_t global_lock;
static bool global_lock_ready;

LV_INTERNAL void lv_os_core_init(void);
LV_INTERNAL void lv_os_core_deinit(void);

void lv_os_core_init(void)
{
    if(global_lock_ready) return;
    if(lv_mutex_init(&global_lock) == LV_RESULT_OK) global_lock_ready = true;
    else LV_LOG_ERROR("cannot create the global lock");
}

void lv_os_core_deinit(void)
{
    if(!global_lock_ready) return;
    lv_mutex_delete(&global_lock);
    global_lock_ready = false;
}

void lv_lock(void)
{
    if(global_lock_ready) lv_mutex_lock(&global_lock);
}

lv_result_t lv_lock_isr(void)
{
    if(!global_lock_ready) return LV_RESULT_OK;
    return lv_mutex_lock_isr(&global_lock);
}

void lv_unlock(void)
{
    if(global_lock_ready) lv_mutex_unlock(&global_lock);
}
