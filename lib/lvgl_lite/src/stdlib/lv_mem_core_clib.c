/**
 * @file lv_mem_core_clib.c
 * Allocation hooks over the C library (built as lvgl_lite_stdlib). The firmware
 * links its own version over its heap instead.
 */
#include "lv_mem.h"
#include <stdlib.h>

void * lv_malloc_core(size_t size) { return malloc(size); }
void * lv_realloc_core(void * p, size_t new_size) { return realloc(p, new_size); }
void lv_free_core(void * p) { free(p); }
