// Heap accounting per thread.
#pragma once

#include <mivo/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEMMGR_HEAP_UNKNOWN ((size_t)-1)

void memmgr_heap_enable_thread_trace(void* thread_id);
void memmgr_heap_disable_thread_trace(void* thread_id);
// Bytes still allocated by the thread, MEMMGR_HEAP_UNKNOWN when not traced.
size_t memmgr_heap_get_thread_memory(void* thread_id);

#ifdef __cplusplus
}
#endif
