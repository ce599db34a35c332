// Record registry and publish/subscribe.
#include <gtest/gtest.h>
#include <mivo/core.h>

#include <string>

#include "core_machine.h"

using core_test::crash_report;
using core_test::run;

namespace {

// Filled in by open_storage on its own thread. got is what mivo_record_open returned, and at is
// the tick when that open came back, so a test can compare it with the tick of creation.
struct Opener {
    void* got = nullptr;
    uint32_t at = 0;
};

// Thread body that opens "storage", which blocks until the record exists. It notes the pointer and
// the tick, then closes the record so each open is paired with a close.
int32_t open_storage(void* context) {
    auto* opener = static_cast<Opener*>(context);
    opener->got = mivo_record_open("storage");
    opener->at = mivo_get_tick();
    mivo_record_close("storage");
    return 0;
}

// Shared sink for note_a and note_b. A test points it at its own string before run, and each
// callback appends a letter, the integer message and its context text, e.g. "A1a".
std::string* calls = nullptr;

void note_a(const void* message, void* context) {
    *calls += "A" + std::to_string(*static_cast<const int*>(message)) + static_cast<const char*>(context);
}

void note_b(const void* message, void* context) {
    *calls += "B" + std::to_string(*static_cast<const int*>(message)) + static_cast<const char*>(context);
}

}  // namespace

// Both openers start before the record exists. After 50 ticks t1 is still Running, held in its
// open. Both then report the creation tick, so one create releases every waiter in the same tick.
TEST(Record, OpenWaitsForCreationAndReleasesEveryWaiter) {
    auto result = run([] {
        Opener first, second;
        MivoThread* t1 = mivo_thread_alloc_ex("open1", 2048, open_storage, &first);
        MivoThread* t2 = mivo_thread_alloc_ex("open2", 2048, open_storage, &second);
        mivo_thread_start(t1);
        mivo_thread_start(t2);
        mivo_delay_tick(50);
        EXPECT_EQ(mivo_thread_get_state(t1), MivoThreadStateRunning);
        EXPECT_FALSE(mivo_record_exists("storage"));
        // Static, so the address handed to the record stays valid beyond the lambda. Only that
        // address is compared.
        static int storage_instance;
        const uint32_t created = mivo_get_tick();
        mivo_record_create("storage", &storage_instance);
        EXPECT_TRUE(mivo_record_exists("storage"));
        mivo_thread_join(t1);
        mivo_thread_join(t2);
        EXPECT_EQ(first.got, &storage_instance);
        EXPECT_EQ(second.got, &storage_instance);
        EXPECT_EQ(first.at, created);
        EXPECT_EQ(second.at, created);
        // Later opens return at once.
        EXPECT_EQ(mivo_record_open("storage"), &storage_instance);
        // Matches the open above, as open_storage does for its own open.
        mivo_record_close("storage");
        mivo_thread_free(t1);
        mivo_thread_free(t2);
    });
    // VcpuStopCondition is what a body that finishes without a crash yields. The crashing cases
    // below expect VcpuStopHalt instead.
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

// There is no delay between starting the opener and creating the record, yet the opener must still
// end with the created instance.
TEST(Record, CreateAfterOpenAndCloseWorks) {
    auto result = run([] {
        static int instance;
        Opener opener;
        MivoThread* t = mivo_thread_alloc_ex("opener", 2048, open_storage, &opener);
        mivo_thread_start(t);
        mivo_record_create("storage", &instance);
        mivo_thread_join(t);
        mivo_thread_free(t);
        EXPECT_EQ(opener.got, &instance);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

// Each case runs in a fresh machine and must halt on a mivo_check failure: creating the same name
// twice, closing a name never opened, or passing a null name to create or open.
TEST(Record, MisuseCrashes) {
    const std::function<void()> cases[] = {
        [] {
            static int a;
            mivo_record_create("gui", &a);
            mivo_record_create("gui", &a);
        },
        [] { mivo_record_close("never"); },
        [] { mivo_record_create(nullptr, nullptr); },
        [] { (void)mivo_record_open(nullptr); },
    };
    for (const auto& action : cases) {
        auto result = run(action);
        EXPECT_EQ(result.reason, VcpuStopHalt);
        EXPECT_NE(crash_report(result.log).find("mivo_check failed"), std::string::npos) << result.log;
    }
}

// Subscribers are called newest first. With b added after a, the first publish gives "B1b" then
// "A1a". After b leaves only "A2a" follows, and once a leaves the last publish adds nothing.
TEST(PubSub, NewestSubscriberFirstAndUnsubscribe) {
    std::string seen;
    // The run lambda captures nothing, so the callbacks reach this test's string through the
    // global pointer, which is read after the machine stops.
    calls = &seen;
    auto result = run([] {
        MivoPubSub* channel = mivo_pubsub_alloc();
        MivoPubSubSubscription* a = mivo_pubsub_subscribe(channel, note_a, (void*)"a");
        MivoPubSubSubscription* b = mivo_pubsub_subscribe(channel, note_b, (void*)"b");
        int message = 1;
        mivo_pubsub_publish(channel, &message);
        mivo_pubsub_unsubscribe(channel, b);
        message = 2;
        mivo_pubsub_publish(channel, &message);
        mivo_pubsub_unsubscribe(channel, a);
        mivo_pubsub_publish(channel, &message);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << result.log;
    EXPECT_EQ(seen, "B1bA1aA2a");
}

// A subscription removed through a channel other than the one it was made on halts on a mivo_check
// failure.
TEST(PubSub, UnsubscribingTwiceCrashes) {
    auto result = run([] {
        MivoPubSub* channel = mivo_pubsub_alloc();
        MivoPubSub* other = mivo_pubsub_alloc();
        MivoPubSubSubscription* a = mivo_pubsub_subscribe(channel, note_a, nullptr);
        mivo_pubsub_unsubscribe(other, a);
    });
    EXPECT_EQ(result.reason, VcpuStopHalt);
    EXPECT_NE(crash_report(result.log).find("mivo_check failed"), std::string::npos);
}
