// The runtime library's allocation functions, routed to the heap.
#include <mivo/core/check.h>
#include <mivo/core/memmgr.h>
#include <string.h>

#include "memmgr_poison.h"

namespace {
constexpr size_t kHeaderSize = 8;
}

extern "C" {

void* memmgr_alloc_from_pool(size_t size) {
    return pvPortMalloc(size);
}

size_t memmgr_get_free_heap(void) {
    return xPortGetFreeHeapSize();
}

size_t memmgr_get_total_heap(void) {
    return xPortGetTotalHeapSize();
}

size_t memmgr_get_minimum_free_heap(void) {
    return xPortGetMinimumEverFreeHeapSize();
}

void* mivo_fw_malloc(size_t size) {
    return pvPortMalloc(size);
}

void mivo_fw_free(void* pointer) {
    vPortFree(pointer);
}

void* mivo_fw_calloc(size_t count, size_t size) {
    const uint64_t total = (uint64_t)count * (uint64_t)size;
    if ((size != 0 && total / size != count) || total > 0xFFFFFFFFULL) mivo_crash("out of memory");
    return pvPortMalloc((size_t)total);
}

void* mivo_fw_realloc(void* pointer, size_t size) {
    if (size == 0) {
        vPortFree(pointer);
        return nullptr;
    }
    void* moved = pvPortMalloc(size);
    if (pointer) {
        // The old request's size is not kept: the whole old block is copied,
        // as far as the new request reaches. Its slack is zero anyway.
        const size_t old_capacity = memmgr_heap_get_block_size(pointer) - kHeaderSize;
        memmgr_unpoison(pointer, old_capacity);
        memcpy(moved, pointer, old_capacity < size ? old_capacity : size);
        vPortFree(pointer);
    }
    return moved;
}

char* mivo_fw_strdup(const char* text) {
    mivo_check(text);
    const size_t length = strlen(text);
    char* copy = (char*)pvPortMalloc(length + 1);
    memcpy(copy, text, length + 1);
    return copy;
}

char* mivo_fw_strndup(const char* text, size_t length) {
    mivo_check(text);
    const size_t actual = strnlen(text, length);
    char* copy = (char*)pvPortMalloc(actual + 1);
    memcpy(copy, text, actual);
    return copy;
}

// operator new may be asked for 0 bytes and must then return a unique block.
void* mivo_fw_new(size_t size) {
    return pvPortMalloc(size ? size : 1);
}

void* mivo_fw_new_nothrow(size_t size, const void* nothrow_tag) {
    (void)nothrow_tag;
    return pvPortMalloc(size ? size : 1);
}

void mivo_fw_delete(void* pointer) {
    vPortFree(pointer);
}

void mivo_fw_delete_sized(void* pointer, size_t size) {
    (void)size;
    vPortFree(pointer);
}

}  // extern "C"
