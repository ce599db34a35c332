// Under AddressSanitizer the heap marks every byte no caller owns as
// poisoned: block headers, free blocks and the slack after each request. A
// parser that runs past the end of its block, or reads a block after freeing
// it, is then reported at the faulty access instead of silently corrupting
// the free list. Without the sanitizer all of this compiles to nothing.
#pragma once

#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__)
#define MIVO_HEAP_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIVO_HEAP_POISONING 1
#endif
#endif

#if defined(MIVO_HEAP_POISONING)
#include <sanitizer/asan_interface.h>

// For the allocator's own work on headers and free blocks.
#define MIVO_HEAP_UNCHECKED __attribute__((no_sanitize("address")))

inline void memmgr_poison(const volatile void* start, size_t size) {
    ASAN_POISON_MEMORY_REGION(start, size);
}

inline void memmgr_unpoison(const volatile void* start, size_t size) {
    ASAN_UNPOISON_MEMORY_REGION(start, size);
}
#else
#define MIVO_HEAP_UNCHECKED

inline void memmgr_poison(const volatile void* start, size_t size) {
    (void)start;
    (void)size;
}

inline void memmgr_unpoison(const volatile void* start, size_t size) {
    (void)start;
    (void)size;
}
#endif
