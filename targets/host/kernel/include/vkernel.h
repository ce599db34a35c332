// Host-only extras of the virtual board's kernel, for tests and tools: the
// context-switch trace. Not part of the firmware's view of the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint64_t time_ns;
    uint32_t tick;
    char kind;      // 'S' context switch (from -> to), 'I' device interrupt entry (value = exception number)
    char from[20];  // task names, truncated
    char to[20];
    int value;
} VkTraceRecord;

// Copies the most recent records of the current (or last) run, oldest first,
// and returns how many were copied. The trace keeps the last 4096 records.
size_t vk_trace_copy(VkTraceRecord* out, size_t max);
// Records of the run so far (not bounded) and a hash over all of them: two runs
// with the same inputs have the same count and hash.
uint64_t vk_trace_count(void);
uint64_t vk_trace_hash(void);
// Number of task host threads alive (the entry thread included).
size_t vk_live_threads(void);
// The tick as virtual time makes it: milliseconds since the scheduler started
// (0 before). The kernel's own count catches up only when it next runs, so
// after a jump over idle time it can lag; runners and tools use this one.
uint64_t vk_tick_now(void);

#ifdef __cplusplus
}
#endif
