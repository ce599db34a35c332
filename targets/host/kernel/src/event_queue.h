// The device events of the virtual CPU, in the order they run: by time, then
// by id (the order they were scheduled). A binary heap of entries and an
// open-addressing set of the live ids: scheduling, running and cancelling
// allocate nothing once the tables have grown, where a tree and a hash map
// of nodes cost four allocations per event (the LED scan alone schedules
// over a hundred thousand events a virtual second). A cancelled event stays
// in the heap until it reaches the top and is dropped there.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "vcpu.h"

namespace vk {

class EventQueue {
public:
    struct Entry {
        uint64_t at;
        uint64_t id;
        VcpuEventFn fn;
        void* context;
    };

    bool empty() {
        drop_cancelled();
        return heap_.empty();
    }
    // The first live entry (the queue must not be empty).
    const Entry& top() {
        drop_cancelled();
        return heap_.front();
    }
    void push(uint64_t at, uint64_t id, VcpuEventFn fn, void* context) {
        // Cancelled entries far in the future would pile up behind the live
        // ones: drop them all once they outnumber the live entries.
        if (heap_.size() > 2 * live_ + 64) shift_back(0);
        heap_.push_back(Entry{at, id, fn, context});
        sift_up(heap_.size() - 1);
        live_insert(id);
    }
    // Removes the first live entry and returns it.
    Entry pop() {
        drop_cancelled();
        Entry e = heap_.front();
        remove_top();
        live_erase(e.id);
        return e;
    }
    // No-op for an id that already ran, was cancelled or never existed.
    void cancel(uint64_t id) { live_erase(id); }
    void clear() {
        heap_.clear();
        slots_.assign(slots_.size(), 0);
        live_ = 0;
    }
    // Moves every live event `base` nanoseconds earlier (not below 0).
    void shift_back(uint64_t base) {
        std::vector<Entry> old;
        old.swap(heap_);
        for (const Entry& e : old) {
            if (!live_contains(e.id)) continue;
            heap_.push_back(Entry{e.at > base ? e.at - base : 0, e.id, e.fn, e.context});
            sift_up(heap_.size() - 1);
        }
    }

private:
    static bool before(const Entry& a, const Entry& b) { return a.at != b.at ? a.at < b.at : a.id < b.id; }

    void sift_up(size_t i) {
        Entry e = heap_[i];
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!before(e, heap_[parent])) break;
            heap_[i] = heap_[parent];
            i = parent;
        }
        heap_[i] = e;
    }
    void remove_top() {
        Entry last = heap_.back();
        heap_.pop_back();
        if (heap_.empty()) return;
        size_t i = 0, n = heap_.size();
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && before(heap_[child + 1], heap_[child])) child++;
            if (!before(heap_[child], last)) break;
            heap_[i] = heap_[child];
            i = child;
        }
        heap_[i] = last;
    }
    void drop_cancelled() {
        while (!heap_.empty() && !live_contains(heap_.front().id)) remove_top();
    }

    // Live ids: linear probing, 0 marks an empty slot (ids start at 1), and
    // deletion shifts the following entries back so no tombstones pile up.
    static size_t hash(uint64_t id) { return static_cast<size_t>(id * 0x9E3779B97F4A7C15ULL >> 20); }
    bool live_contains(uint64_t id) const {
        if (slots_.empty()) return false;
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash(id) & mask;; i = (i + 1) & mask) {
            if (slots_[i] == id) return true;
            if (slots_[i] == 0) return false;
        }
    }
    void live_insert(uint64_t id) {
        if ((live_ + 1) * 2 > slots_.size()) grow();
        const size_t mask = slots_.size() - 1;
        size_t i = hash(id) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = id;
        live_++;
    }
    void live_erase(uint64_t id) {
        if (slots_.empty()) return;
        const size_t mask = slots_.size() - 1;
        size_t i = hash(id) & mask;
        while (slots_[i] != id) {
            if (slots_[i] == 0) return;
            i = (i + 1) & mask;
        }
        slots_[i] = 0;
        live_--;
        // Backward shift: move up every later entry of the run that may
        // now sit in front of its home slot.
        for (size_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
            const size_t home = hash(slots_[j]) & mask;
            const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                slots_[i] = slots_[j];
                slots_[j] = 0;
                i = j;
            }
        }
    }
    void grow() {
        std::vector<uint64_t> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
        live_ = 0;
        for (uint64_t id : old)
            if (id != 0) live_insert(id);
    }

    std::vector<Entry> heap_;
    std::vector<uint64_t> slots_;
    size_t live_ = 0;
};

}  // namespace vk
