/**
 * @file lv_mem.c
 * Thin layer over the platform hooks, so every allocation of the library can be
 * routed (and counted) in one place.
 */
#include "lv_mem.h"
#include <string.h>

void lv_mem_init(void) {}
void lv_mem_deinit(void) {}

void * lv_malloc(size_t size)
{
    if(size == 0) return NULL;
    return lv_malloc_core(size);
}

void * lv_malloc_zeroed(size_t size)
{
    void * p = lv_malloc(size);
    if(p) memset(p, 0, size);
    return p;
}

void * lv_realloc(void * data_p, size_t new_size)
{
    if(new_size == 0) {
        lv_free(data_p);
        return NULL;
    }
    if(data_p == NULL) return lv_malloc(new_size);
    return lv_realloc_core(data_p, new_size);
}

void lv_free(void * data)
{
    if(data) lv_free_core(data);
}
