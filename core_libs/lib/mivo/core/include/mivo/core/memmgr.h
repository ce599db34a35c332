// The memory manager: one first-fit heap for all firmware memory. Blocks are
// zero-filled, never null (exhaustion crashes) and checked on release.
#pragma once

#include <mivo/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

// The allocator itself (FreeRTOS port names).
void* pvPortMalloc(size_t size);
void vPortFree(void* pointer);
size_t xPortGetTotalHeapSize(void);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

// Memory that is never given back (service threads, kernel task memory).
void* memmgr_alloc_from_pool(size_t size);

size_t memmgr_get_free_heap(void);
size_t memmgr_get_total_heap(void);
size_t memmgr_get_minimum_free_heap(void);
// Block size (header included) of an allocated pointer.
size_t memmgr_heap_get_block_size(const void* pointer);
// Largest free block, in bytes including its header.
size_t memmgr_heap_get_max_free_block(void);

// The runtime library's allocation functions of firmware code are renamed to
// these by the build.
void* mivo_fw_malloc(size_t size);
void mivo_fw_free(void* pointer);
void* mivo_fw_calloc(size_t count, size_t size);
void* mivo_fw_realloc(void* pointer, size_t size);
char* mivo_fw_strdup(const char* text);
char* mivo_fw_strndup(const char* text, size_t length);
void* mivo_fw_new(size_t size);
void* mivo_fw_new_nothrow(size_t size, const void* nothrow_tag);
void mivo_fw_delete(void* pointer);
void mivo_fw_delete_sized(void* pointer, size_t size);

#ifdef __cplusplus
}
#endif
