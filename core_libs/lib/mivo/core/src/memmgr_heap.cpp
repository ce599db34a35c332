// The heap: first fit over an address-ordered free list in one RAM region.
//
// Every block starts with an 8-byte header {next, size}. `next` links free
// blocks; it is an offset into the region (plus 8, so that 0 means null),
// which keeps the header at 8 bytes on a 64-bit host as on the core. The top
// bit of `size` marks an allocated block. Neighbouring free blocks merge on
// release, and both allocation and release zero the data, so no stale
// contents ever reach a new owner.
//
// Allocation and release suspend the scheduler instead of taking a lock, so
// they work from every thread (but never from an interrupt) and before the
// kernel runs.
//
// Under AddressSanitizer (memmgr_poison.h) headers, free blocks and the slack
// after each request stay poisoned; the functions that walk headers and free
// blocks are marked MIVO_HEAP_UNCHECKED.
#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/kernel.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/memmgr_heap.h>
#include <mivo_hal/mivo_hal_memory.h>
#include <string.h>
#include <task.h>

#include "memmgr_poison.h"

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kAlignment = 8;
// Marks an owned block in BlockLink::size. heap_allocate refuses requests over 0x7FFFFFF0, so the
// size of a real block never includes this bit.
constexpr uint32_t kAllocatedBit = 0x80000000U;
// A split leaves a free remainder only when it is larger than this.
constexpr size_t kMinimumRemainder = 16;

struct BlockLink {
    uint32_t next;
    uint32_t size;
};
static_assert(sizeof(BlockLink) == kHeaderSize);

// Addresses of live blocks of one thread, an open-addressing map.
struct AllocDict {
    // Keys are user pointers, and 0 marks an empty slot. Capacity is 0 or a power of two (64 at
    // first, then doubled), so slot indices wrap with a mask. sizes[i] belongs to keys[i].
    uintptr_t* keys;
    uint32_t* sizes;
    size_t capacity;
    size_t count;
};

// One traced thread. All traces form a singly linked list headed by Heap::traces.
struct ThreadTrace {
    void* thread_id;
    AllocDict allocations;
    ThreadTrace* next;
};

struct Heap {
    uint8_t* region_start;
    size_t region_size;
    uint8_t* base;
    // A list head outside the region whose next leads to the lowest free block. Its size stays 0,
    // and insert_free_block never merges into it.
    BlockLink start;
    // A zero-size header at the top of the region that closes the free list, and null until
    // heap_init runs. Every walk stops here. Its address lies above every block, so
    // address-ordered insertion always stops at or before it.
    BlockLink* end;
    // Counts whole free blocks, headers included.
    size_t free_bytes;
    size_t minimum_free_bytes;
    ThreadTrace* traces;
    // Non-zero while the heap is doing its own trace bookkeeping. current_trace then returns null,
    // so the memory allocated for a trace record or its map is never itself recorded.
    uint32_t trace_depth;
};

Heap heap = {};

// Offsets are counted from base, plus 8: the block at base encodes as 8, one at base+16 as 24, and
// 0 is left to mean null.
MIVO_HEAP_UNCHECKED BlockLink* decode(uint32_t value) {
    return value ? (BlockLink*)(heap.base + value - kHeaderSize) : nullptr;
}

uint32_t encode(const BlockLink* block) {
    return block ? (uint32_t)((const uint8_t*)block - heap.base + kHeaderSize) : 0U;
}

// Before the scheduler starts there is nothing to suspend. After that, FreeRTOS suspension nests,
// so the heap can call itself (through dict growth) while already suspended.
void suspend() {
    if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) vTaskSuspendAll();
}

void resume() {
    if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) (void)xTaskResumeAll();
}

// Runs lazily on the first allocation. The usable range starts at the region start rounded up to 8
// and ends at a header reserved below the top, rounded down. A region at 0x20000004 of 0x1000
// bytes gives first 0x20000008, end 0x20000FF8, and one free block of 0xFF0 bytes.
MIVO_HEAP_UNCHECKED void heap_init() {
    MivoHalMemoryRegion region = mivo_hal_memory_get_region(MivoHalMemoryRegionIdHeap);
    uintptr_t first = ((uintptr_t)region.start + kAlignment - 1) & ~(uintptr_t)(kAlignment - 1);
    uintptr_t top = ((uintptr_t)region.start + region.size_bytes - kHeaderSize) & ~(uintptr_t)(kAlignment - 1);
    mivo_check(top > first + kHeaderSize);
    heap.region_start = (uint8_t*)region.start;
    heap.region_size = region.size_bytes;
    heap.base = (uint8_t*)first;
    heap.end = (BlockLink*)top;
    heap.end->next = 0;
    heap.end->size = 0;
    BlockLink* block = (BlockLink*)first;
    block->size = (uint32_t)(top - first);
    block->next = encode(heap.end);
    heap.start.next = encode(block);
    heap.start.size = 0;
    heap.free_bytes = block->size;
    heap.minimum_free_bytes = block->size;
    heap.traces = nullptr;
    heap.trace_depth = 0;
    // The whole region starts poisoned. heap_allocate unpoisons only the requested bytes of each
    // block it hands out.
    memmgr_poison(heap.region_start, heap.region_size);
}

// Keeps the free list sorted by address and merges with both neighbours. The walk stops at the
// first free block above the new one, at the latest at end. A lower neighbour that ends where the
// block starts absorbs it. A higher neighbour that starts where the (possibly merged) block ends
// is absorbed, except end, which must stay a separate header.
MIVO_HEAP_UNCHECKED void insert_free_block(BlockLink* block) {
    BlockLink* previous = &heap.start;
    while (decode(previous->next) < block) {
        previous = decode(previous->next);
    }
    if (previous != &heap.start && (uint8_t*)previous + previous->size == (uint8_t*)block) {
        previous->size += block->size;
        block = previous;
    }
    BlockLink* following = decode(previous->next);
    if ((uint8_t*)block + block->size == (uint8_t*)following && following != heap.end) {
        block->size += following->size;
        block->next = following->next;
    } else {
        block->next = encode(following);
    }
    // If the block was merged into previous, previous already links onward, so nothing needs
    // relinking.
    if (previous != block) previous->next = encode(block);
}

// ---- allocation map of a traced thread -------------------------------------

size_t dict_slot(const AllocDict& dict, uintptr_t key) {
    // Keys are 8-aligned, so their low three bits carry nothing and are dropped before mixing. The
    // final mask relies on capacity being a power of two.
    uintptr_t hash = key >> 3;
    hash ^= hash >> 17;
    hash *= 0x9E3779B97F4A7C15ULL;
    return (size_t)(hash >> 7) & (dict.capacity - 1);
}

void dict_put(AllocDict& dict, uintptr_t key, uint32_t size);

// The new arrays come from pvPortMalloc, which zeroes them, so every slot starts empty. Live
// entries are rehashed because their slots depend on capacity.
void dict_grow(AllocDict& dict) {
    AllocDict grown = {};
    grown.capacity = dict.capacity ? dict.capacity * 2 : 64;
    grown.keys = (uintptr_t*)pvPortMalloc(grown.capacity * sizeof(uintptr_t));
    grown.sizes = (uint32_t*)pvPortMalloc(grown.capacity * sizeof(uint32_t));
    for (size_t i = 0; i < dict.capacity; i++) {
        if (dict.keys[i]) dict_put(grown, dict.keys[i], dict.sizes[i]);
    }
    vPortFree(dict.keys);
    vPortFree(dict.sizes);
    dict = grown;
}

void dict_put(AllocDict& dict, uintptr_t key, uint32_t size) {
    // Grows before the load would pass three quarters, and also on the first insert into an empty
    // map. At capacity 64 the 49th entry triggers growth, since 49*4 = 196 > 192.
    if ((dict.count + 1) * 4 > dict.capacity * 3) dict_grow(dict);
    size_t slot = dict_slot(dict, key);
    while (dict.keys[slot] && dict.keys[slot] != key) slot = (slot + 1) & (dict.capacity - 1);
    if (!dict.keys[slot]) dict.count++;
    dict.keys[slot] = key;
    dict.sizes[slot] = size;
}

void dict_erase(AllocDict& dict, uintptr_t key) {
    if (!dict.capacity) return;
    size_t slot = dict_slot(dict, key);
    while (dict.keys[slot] != key) {
        if (!dict.keys[slot]) return;
        slot = (slot + 1) & (dict.capacity - 1);
    }
    // Shift the following entries of the run back so that look-ups never stop
    // at the hole.
    size_t hole = slot;
    size_t next = (hole + 1) & (dict.capacity - 1);
    while (dict.keys[next]) {
        size_t home = dict_slot(dict, dict.keys[next]);
        // An entry may move into the hole only if its home slot is outside the cyclic range (hole,
        // next]; otherwise it would land before its home, where look-ups never start. Unwrapped,
        // with hole 5 and next 6: home 4 moves, home 6 stays. Wrapped, with hole 63 and next 1:
        // home 62 moves, home 0 stays.
        bool movable = (hole <= next) ? (home <= hole || home > next) : (home <= hole && home > next);
        if (movable) {
            dict.keys[hole] = dict.keys[next];
            dict.sizes[hole] = dict.sizes[next];
            hole = next;
        }
        next = (next + 1) & (dict.capacity - 1);
    }
    dict.keys[hole] = 0;
    dict.count--;
}

ThreadTrace* find_trace(void* thread_id) {
    for (ThreadTrace* trace = heap.traces; trace; trace = trace->next) {
        if (trace->thread_id == thread_id) return trace;
    }
    return nullptr;
}

// Nothing is recorded before the scheduler starts, while the heap is in its own bookkeeping, or
// when no thread is traced.
ThreadTrace* current_trace() {
    if (heap.trace_depth != 0 || heap.traces == nullptr) return nullptr;
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return nullptr;
    void* task = xTaskGetCurrentTaskHandle();
    return task ? find_trace(task) : nullptr;
}

// Runs with the scheduler suspended. Raising trace_depth stops a dict growth, which itself
// allocates, from re-entering the map being changed.
void trace_alloc(void* pointer, uint32_t size) {
    ThreadTrace* trace = current_trace();
    if (!trace) return;
    heap.trace_depth++;
    dict_put(trace->allocations, (uintptr_t)pointer, size);
    heap.trace_depth--;
}

// Only the freeing thread's map is searched, so a block freed by another thread stays in its
// owner's map.
void trace_free(void* pointer) {
    ThreadTrace* trace = current_trace();
    if (!trace) return;
    heap.trace_depth++;
    dict_erase(trace->allocations, (uintptr_t)pointer);
    heap.trace_depth--;
}

// Returns the block or null; never crashes, so the caller decides the text.
MIVO_HEAP_UNCHECKED void* heap_allocate(size_t size) {
    // Zero-size and oversized requests fail here; pvPortMalloc turns the null result into a crash.
    if (size == 0 || size > 0x7FFFFFF0U) return nullptr;
    // Adds the header and rounds up to 8: a 13-byte request needs 24 bytes.
    const size_t wanted = (size + kHeaderSize + kAlignment - 1) & ~(kAlignment - 1);
    void* result = nullptr;
    suspend();
    if (heap.end == nullptr) heap_init();
    // free_bytes is the sum of all free blocks, so this test only rules out requests that cannot
    // fit anywhere.
    if (wanted <= heap.free_bytes) {
        BlockLink* previous = &heap.start;
        BlockLink* block = decode(previous->next);
        // First fit. end has size 0 and next 0, so the walk stops there when no block is large
        // enough.
        while (block->size < wanted && block->next != 0) {
            previous = block;
            block = decode(block->next);
        }
        if (block != heap.end) {
            previous->next = block->next;
            // Splits only if more than 16 bytes would remain. Taking 24 from a 64-byte block
            // leaves a 40-byte free remainder. Taking 24 from a 40-byte block hands out all 40
            // bytes.
            if (block->size - wanted > kMinimumRemainder) {
                BlockLink* remainder = (BlockLink*)((uint8_t*)block + wanted);
                remainder->size = (uint32_t)(block->size - wanted);
                block->size = (uint32_t)wanted;
                insert_free_block(remainder);
            }
            heap.free_bytes -= block->size;
            if (heap.free_bytes < heap.minimum_free_bytes) heap.minimum_free_bytes = heap.free_bytes;
            block->size |= kAllocatedBit;
            // A zero next together with the allocated bit is what vPortFree and
            // memmgr_heap_get_thread_memory take as the mark of a live block.
            block->next = 0;
            result = (uint8_t*)block + kHeaderSize;
            trace_alloc(result, block->size & ~kAllocatedBit);
        }
    }
    resume();
    // Zeroing and poisoning happen after resuming, since only the caller can reach the block now.
    // The rounding slack past the request stays poisoned: a 13-byte request in a 24-byte block
    // leaves 3 bytes poisoned.
    if (result) {
        const size_t capacity = (((BlockLink*)((uint8_t*)result - kHeaderSize))->size & ~kAllocatedBit) - kHeaderSize;
        memmgr_unpoison(result, capacity);
        memset(result, 0, capacity);
        memmgr_poison((uint8_t*)result + size, capacity - size);
    }
    return result;
}

// Asserts that the pointer lies inside the initialised range and is 8-aligned before its header is
// read.
MIVO_HEAP_UNCHECKED BlockLink* checked_header(const void* pointer) {
    uint8_t* header = (uint8_t*)pointer - kHeaderSize;
    mivo_assert(heap.end != nullptr);
    mivo_assert(header >= heap.base && header < (uint8_t*)heap.end);
    mivo_assert(((uintptr_t)header & (kAlignment - 1)) == 0);
    return (BlockLink*)header;
}

}  // namespace

extern "C" {

void* pvPortMalloc(size_t size) {
    if (mivo_kernel_is_irq()) mivo_crash("memmgt in ISR");
    void* pointer = heap_allocate(size);
    // Null covers a zero size, an oversized request and a heap with no block large enough, and
    // each of these crashes.
    if (pointer == nullptr) {
        if (size == 0) mivo_crash("malloc(0)");
        mivo_crash("out of memory");
    }
    return pointer;
}

MIVO_HEAP_UNCHECKED void vPortFree(void* pointer) {
    if (pointer == nullptr) return;
    if (mivo_kernel_is_irq()) mivo_crash("memmgt in ISR");
    BlockLink* block = checked_header(pointer);
    // A freed block has its allocated bit cleared, so freeing the same pointer again crashes here
    // unless the block has been handed out again in between.
    if ((block->size & kAllocatedBit) == 0 || block->next != 0) {
        mivo_crash("FreeRTOS Assert");
    }
    const uint32_t size = block->size & ~kAllocatedBit;
    mivo_assert(size > 7 && size <= heap.region_size);
    mivo_assert((uint8_t*)block + size <= (uint8_t*)heap.end);
    suspend();
    // Clearing the allocated bit first lets insert_free_block add sizes directly. The data is
    // zeroed, then the whole block, header included, is poisoned again.
    block->size = size;
    heap.free_bytes += size;
    trace_free(pointer);
    memmgr_unpoison(pointer, size - kHeaderSize);
    memset(pointer, 0, size - kHeaderSize);
    memmgr_poison(block, size);
    insert_free_block(block);
    resume();
}

size_t xPortGetTotalHeapSize(void) {
    // Before the first allocation the region has not been measured, so the HAL is asked directly.
    // The free and minimum counters read 0 until then.
    if (heap.end == nullptr) return mivo_hal_memory_get_region(MivoHalMemoryRegionIdHeap).size_bytes;
    return heap.region_size;
}

size_t xPortGetFreeHeapSize(void) {
    return heap.free_bytes;
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    return heap.minimum_free_bytes;
}

MIVO_HEAP_UNCHECKED size_t memmgr_heap_get_block_size(const void* pointer) {
    mivo_check(pointer);
    const BlockLink* block = checked_header(pointer);
    mivo_check(block->size & kAllocatedBit);
    return block->size & ~kAllocatedBit;
}

// Walks the free list while suspended. The result includes the 8-byte header and is 0 before the
// heap is initialised.
MIVO_HEAP_UNCHECKED size_t memmgr_heap_get_max_free_block(void) {
    size_t largest = 0;
    suspend();
    if (heap.end) {
        for (BlockLink* block = decode(heap.start.next); block && block != heap.end; block = decode(block->next)) {
            if (block->size > largest) largest = block->size;
        }
    }
    resume();
    return largest;
}

// The record is allocated with trace_depth raised, so it is not counted against any traced thread.
// It comes back zeroed, so its map starts at capacity 0 and grows on the first recorded
// allocation. Tracing the same thread twice fails the check.
void memmgr_heap_enable_thread_trace(void* thread_id) {
    suspend();
    heap.trace_depth++;
    mivo_check(find_trace(thread_id) == nullptr);
    ThreadTrace* trace = (ThreadTrace*)pvPortMalloc(sizeof(ThreadTrace));
    trace->thread_id = thread_id;
    trace->next = heap.traces;
    heap.traces = trace;
    heap.trace_depth--;
    resume();
}

void memmgr_heap_disable_thread_trace(void* thread_id) {
    suspend();
    heap.trace_depth++;
    ThreadTrace** link = &heap.traces;
    while (*link && (*link)->thread_id != thread_id) link = &(*link)->next;
    mivo_check(*link != nullptr);
    ThreadTrace* trace = *link;
    *link = trace->next;
    // The map arrays are null if nothing was ever recorded, and vPortFree returns early on null.
    vPortFree(trace->allocations.keys);
    vPortFree(trace->allocations.sizes);
    vPortFree(trace);
    heap.trace_depth--;
    resume();
}

// Returns MEMMGR_HEAP_UNKNOWN for an untraced thread. Otherwise it returns the sum of recorded
// block sizes, headers and padding included, skipping entries whose header no longer shows a live
// block.
MIVO_HEAP_UNCHECKED size_t memmgr_heap_get_thread_memory(void* thread_id) {
    size_t total = MEMMGR_HEAP_UNKNOWN;
    suspend();
    ThreadTrace* trace = find_trace(thread_id);
    if (trace) {
        total = 0;
        const AllocDict& dict = trace->allocations;
        for (size_t i = 0; i < dict.capacity; i++) {
            if (!dict.keys[i]) continue;
            const BlockLink* block = (const BlockLink*)(dict.keys[i] - kHeaderSize);
            if ((block->size & kAllocatedBit) && block->next == 0) total += dict.sizes[i];
        }
    }
    resume();
    return total;
}

}  // extern "C"
