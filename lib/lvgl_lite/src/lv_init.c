/**
 * @file lv_init.c
 */
#include "lv_init.h"
#include "osal/lv_os.h"
#include "stdlib/lv_mem.h"
#include "misc/lv_log.h"

/* Setup and teardown hooks shared inside the library; LV_INTERNAL keeps these symbols hidden from
   the outside. */
LV_INTERNAL void lv_os_core_init(void);
LV_INTERNAL void lv_os_core_deinit(void);
LV_INTERNAL void lv_timer_core_deinit(void);
LV_INTERNAL void lv_fs_core_deinit(void);
LV_INTERNAL void lv_display_core_deinit(void);
LV_INTERNAL void lv_draw_sw_deinit(void);

static bool initialized;

bool lv_is_initialized(void) { return initialized; }

/* Memory is set up first, then the OS layer. The flag makes repeated calls return at once. */
void lv_init(void)
{
    if(initialized) return;
    lv_mem_init();
    lv_os_core_init();
    initialized = true;
}

/* Tears down the layers built on memory first and the memory pool last, then clears the flag so
   lv_init can run again. */
void lv_deinit(void)
{
    if(!initialized) return;
    lv_display_core_deinit();
    lv_timer_core_deinit();
    lv_fs_core_deinit();
    lv_draw_sw_deinit();
    lv_os_core_deinit();
    lv_mem_deinit();
    initialized = false;
}
