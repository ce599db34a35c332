/**
 * @file lv_mem.h
 * Every allocation of the library goes through lv_malloc/lv_realloc/lv_free,
 * which call the three *_core hooks. The hooks live in a separate library
 * (lvgl_lite_stdlib on the host) so the firmware can route them to its heap.
 */
#ifndef LV_MEM_H
#define LV_MEM_H

#include "../misc/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hooks: implemented by the platform. */
void * lv_malloc_core(size_t size);
void * lv_realloc_core(void * p, size_t new_size);
void lv_free_core(void * p);

void lv_mem_init(void);
void lv_mem_deinit(void);

/** NULL for size 0 or when the hook fails. */
void * lv_malloc(size_t size);
void * lv_malloc_zeroed(size_t size);
/** realloc(p, 0) frees p and returns NULL. */
void * lv_realloc(void * data_p, size_t new_size);
void lv_free(void * data);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_MEM_H */
