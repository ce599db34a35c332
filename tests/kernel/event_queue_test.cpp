// The device-event queue against a plain ordered map: random schedules,
// cancellations (of live, already run and unknown ids), runs and time shifts
// keep the same events in the same order.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

#include "../../targets/host/kernel/src/event_queue.h"

namespace {

void noop(void*) {}

TEST(EventQueue, MatchesAnOrderedMapThroughRandomOperations) {
    vk::EventQueue q;
    std::map<std::pair<uint64_t, uint64_t>, int> ref;  // (at, id) -> context tag
    std::map<uint64_t, uint64_t> at_of;                 // live id -> at
    std::mt19937_64 rng(7);
    uint64_t next_id = 1;
    int tags[8] = {};
    for (int step = 0; step < 60000; step++) {
        const unsigned op = rng() % 100;
        if (op < 45) {
            const uint64_t at = rng() % 1000;  // many ties: the id decides
            const uint64_t id = next_id++;
            const int tag = static_cast<int>(rng() % 8);
            q.push(at, id, noop, &tags[tag]);
            ref.emplace(std::make_pair(at, id), tag);
            at_of[id] = at;
        } else if (op < 70) {
            // A live id, one that ran or was cancelled, or one never issued.
            const uint64_t id = rng() % (next_id + 5) + 1;
            q.cancel(id);
            auto it = at_of.find(id);
            if (it != at_of.end()) {
                ref.erase(std::make_pair(it->second, id));
                at_of.erase(it);
            }
        } else if (op < 99) {
            ASSERT_EQ(q.empty(), ref.empty());
            if (ref.empty()) continue;
            const auto e = q.pop();
            const auto first = ref.begin();
            ASSERT_EQ(e.at, first->first.first);
            ASSERT_EQ(e.id, first->first.second);
            ASSERT_EQ(e.context, &tags[first->second]);
            at_of.erase(e.id);
            ref.erase(first);
        } else {
            const uint64_t base = rng() % 300;
            q.shift_back(base);
            std::map<std::pair<uint64_t, uint64_t>, int> shifted;
            for (const auto& [key, tag] : ref) {
                const uint64_t at = key.first > base ? key.first - base : 0;
                shifted.emplace(std::make_pair(at, key.second), tag);
                at_of[key.second] = at;
            }
            ref.swap(shifted);
        }
    }
    while (!ref.empty()) {
        ASSERT_FALSE(q.empty());
        const auto e = q.pop();
        ASSERT_EQ(e.id, ref.begin()->first.second);
        ref.erase(ref.begin());
    }
    EXPECT_TRUE(q.empty());
}

}  // namespace
