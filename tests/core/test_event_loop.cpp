// The event loop: subscriptions, fairness, edge and one-shot items, custom
// events, the tick, stop and free.
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <stm32u5xx.h>

#include <string>
#include <vector>

#include "core_machine.h"

using core_test::crash_report;
using core_test::run;

namespace {

// Records one character per callback, so the length of `calls` is the number of calls. When it
// reaches stop_after, the loop is stopped; 0 means never stop.
struct Recorder {
    std::string calls;
    MivoEventLoop* loop = nullptr;
    int stop_after = 0;

    void note(const std::string& what) {
        calls += what;
        if (stop_after && (int)calls.size() >= stop_after) mivo_event_loop_stop(loop);
    }
};

// drain_one decides whether the callback takes a message; an undrained queue stays readable.
struct Reader {
    Recorder* recorder;
    char name;
    bool drain_one;
};

void read_one(MivoEventLoopObject* object, void* context) {
    auto* reader = static_cast<Reader*>(context);
    if (reader->drain_one) {
        uint32_t value;
        // Timeout 0: the callback runs only when the queue is ready, so a message must already be
        // there.
        EXPECT_EQ(mivo_message_queue_get((MivoMessageQueue*)object, &value, 0), MivoStatusOk);
    }
    reader->recorder->note(std::string(1, reader->name));
}

// Capacity 8 of uint32_t. The values 0 to count-1 are put with timeout 0; the tests never ask for
// more than the capacity.
MivoMessageQueue* filled_queue(uint32_t count) {
    MivoMessageQueue* queue = mivo_message_queue_alloc(8, sizeof(uint32_t));
    for (uint32_t i = 0; i < count; i++) mivo_message_queue_put(queue, &i, 0);
    return queue;
}

}  // namespace

TEST(EventLoop, ReadyObjectsTakeTurnsOnePerPass) {
    auto result = run([] {
        Recorder recorder;
        MivoEventLoop* loop = mivo_event_loop_alloc();
        recorder.loop = loop;
        recorder.stop_after = 5;
        // Filled before the subscription: the first pass already sees them.
        MivoMessageQueue* a = filled_queue(3);
        MivoMessageQueue* b = filled_queue(2);
        Reader ra{&recorder, 'A', true};
        Reader rb{&recorder, 'B', true};
        mivo_event_loop_subscribe_message_queue(loop, a, MivoEventLoopEventIn, read_one, &ra);
        mivo_event_loop_subscribe_message_queue(loop, b, MivoEventLoopEventIn, read_one, &rb);
        mivo_event_loop_run(loop);
        // One callback per ready object per pass. Pass 1 gives AB (A has 2 left, B 1), pass 2
        // gives AB (A 1, B 0), pass 3 gives A alone. The fifth call stops the loop.
        EXPECT_EQ(recorder.calls, "ABABA");
        // A stop leaves the loop in the Stopped state, not freed, so the objects can still be
        // unsubscribed.
        EXPECT_EQ(mivo_event_loop_get_state(loop), MivoEventLoopStateStopped);
        mivo_event_loop_unsubscribe(loop, a);
        mivo_event_loop_unsubscribe(loop, b);
        mivo_event_loop_free(loop);
        mivo_message_queue_free(a);
        mivo_message_queue_free(b);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(EventLoop, LevelTriggeredItemThatIsNotDrainedKeepsComingBack) {
    auto result = run([] {
        Recorder recorder;
        MivoEventLoop* loop = mivo_event_loop_alloc();
        recorder.loop = loop;
        recorder.stop_after = 6;
        MivoMessageQueue* sticky = filled_queue(1);
        MivoMessageQueue* other = filled_queue(2);
        Reader rs{&recorder, 'S', false};
        Reader ro{&recorder, 'o', true};
        mivo_event_loop_subscribe_message_queue(loop, sticky, MivoEventLoopEventIn, read_one, &rs);
        mivo_event_loop_subscribe_message_queue(loop, other, MivoEventLoopEventIn, read_one, &ro);
        mivo_event_loop_run(loop);
        // S never drains its queue, so it is ready on every pass. o is ready for only two passes:
        // SoSo, then S, S until the sixth call stops the loop.
        EXPECT_EQ(recorder.calls, "SoSoSS");
        mivo_event_loop_unsubscribe(loop, sticky);
        mivo_event_loop_unsubscribe(loop, other);
        mivo_event_loop_free(loop);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

namespace {

struct EdgeTest {
    MivoEventLoop* loop;
    MivoSemaphore* semaphore;
    int calls = 0;
    int once_calls = 0;
    MivoMessageQueue* queue;
};

void edge_callback(MivoEventLoopObject* object, void* context) {
    (void)object;
    // Counts calls only and never takes from the semaphore, so its count stays as released.
    static_cast<EdgeTest*>(context)->calls++;
}

// Subscribes itself again on the first call only, so it can be called at most twice in all.
void once_callback(MivoEventLoopObject* object, void* context) {
    auto* test = static_cast<EdgeTest*>(context);
    test->once_calls++;
    // The item is gone already: the same object may be subscribed again.
    if (test->once_calls == 1) {
        mivo_event_loop_subscribe_message_queue(test->loop, (MivoMessageQueue*)object,
                                                (MivoEventLoopEvent)(MivoEventLoopEventIn | MivoEventLoopEventFlagOnce),
                                                once_callback, context);
    }
}

// Timer callback that ends the loop. The timer's context must be the loop itself.
void stop_loop(void* context) {
    mivo_event_loop_stop(static_cast<MivoEventLoop*>(context));
}

}  // namespace

TEST(EventLoop, EdgeTriggeredNotificationsCollapseAndOneShotRunsOnce) {
    auto result = run([] {
        EdgeTest test;
        test.loop = mivo_event_loop_alloc();
        test.semaphore = mivo_semaphore_alloc(10, 0);
        test.queue = filled_queue(3);
        mivo_event_loop_subscribe_semaphore(test.loop, test.semaphore,
                                            (MivoEventLoopEvent)(MivoEventLoopEventIn | MivoEventLoopEventFlagEdge),
                                            edge_callback, &test);
        mivo_event_loop_subscribe_message_queue(test.loop, test.queue,
                                                (MivoEventLoopEvent)(MivoEventLoopEventIn | MivoEventLoopEventFlagOnce),
                                                once_callback, &test);
        // Three releases while the item is already queued: one call, and
        // the callback does not look at the count.
        mivo_semaphore_release(test.semaphore);
        mivo_semaphore_release(test.semaphore);
        mivo_semaphore_release(test.semaphore);
        MivoEventLoopTimer* stopper =
            mivo_event_loop_timer_alloc(test.loop, stop_loop, MivoEventLoopTimerTypeOnce, test.loop);
        // A stop after 10 ticks ends the run, because the semaphore item never stops being ready.
        mivo_event_loop_timer_start(stopper, 10);
        mivo_event_loop_run(test.loop);
        EXPECT_EQ(test.calls, 1);
        // Three releases and no acquire leave the count at 3.
        EXPECT_EQ(mivo_semaphore_get_count(test.semaphore), 3u);
        // The once item subscribed itself again once; the second one ran
        // and is gone too, although the queue still holds messages.
        EXPECT_EQ(test.once_calls, 2);
        EXPECT_EQ(mivo_message_queue_get_count(test.queue), 3u);
        mivo_event_loop_timer_free(stopper);
        // The queue is not unsubscribed: a one-shot item removes itself after its call.
        mivo_event_loop_unsubscribe(test.loop, test.semaphore);
        mivo_event_loop_free(test.loop);
        // Nothing holds the queue any more.
        mivo_message_queue_free(test.queue);
        mivo_semaphore_free(test.semaphore);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

namespace {

// An object whose interrupt notifies its subscriber at every preemption point
// of the CPU: the handler pends itself again, and a re-pended interrupt is
// taken at the next point. It therefore also fires in the gap between any two
// critical sections of the loop thread.
struct StormObject {
    // The link the event loop uses to track this object's subscription; storm_get_link hands it
    // out.
    MivoEventLoopLink link;
    MivoEventLoop* loop;
    // Volatile because the interrupt handler reads it while the loop thread's callback clears it.
    volatile bool storming;
    int calls;
};

MivoEventLoopLink* storm_get_link(MivoEventLoopObject* object) {
    return &static_cast<StormObject*>(object)->link;
}

// Always ready, so whenever the object is notified it can be dispatched.
bool storm_get_level(MivoEventLoopObject*, MivoEventLoopEvent) {
    return true;
}

// Link getter and level getter: what mivo_event_loop_object_subscribe needs to handle an object
// type of its own.
const MivoEventLoopContract storm_contract = {storm_get_link, storm_get_level};

void storm_isr(void* context) {
    auto* object = static_cast<StormObject*>(context);
    mivo_event_loop_link_notify(&object->link, MivoEventLoopEventIn);
    // Pends itself again while storming, so notifications keep arriving until the callback clears
    // the flag.
    if (object->storming) NVIC_SetPendingIRQ(UART4_IRQn);
}

void storm_once_callback(MivoEventLoopObject* object, void*) {
    auto* storm = static_cast<StormObject*>(object);
    storm->calls++;
    storm->storming = false;
}

}  // namespace

TEST(EventLoop, OneShotItemNotifiedDuringItsRemovalIsNotFreedWhileListed) {
    auto result = run([] {
        StormObject storm = {};
        storm.loop = mivo_event_loop_alloc();
        mivo_event_loop_object_subscribe(storm.loop, &storm, &storm_contract,
                                         (MivoEventLoopEvent)(MivoEventLoopEventIn | MivoEventLoopEventFlagOnce),
                                         storm_once_callback, nullptr);
        // Set after the subscription, so the first notification already finds an item to notify.
        storm.storming = true;
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUart4, storm_isr, &storm);
        NVIC_SetPendingIRQ(UART4_IRQn);
        MivoEventLoopTimer* stopper =
            mivo_event_loop_timer_alloc(storm.loop, stop_loop, MivoEventLoopTimerTypeOnce, storm.loop);
        // The stopper ends the loop 5 ticks in, because the one-shot callback itself never stops
        // it.
        mivo_event_loop_timer_start(stopper, 5);
        mivo_event_loop_run(storm.loop);
        // The handler holds a pointer to the local storm, so it is removed before storm goes out
        // of scope.
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUart4, nullptr, nullptr);
        EXPECT_EQ(storm.calls, 1);
        // After the one call, the link no longer refers to an In item, even though notifications
        // went on during the removal.
        EXPECT_EQ(storm.link.item_in, nullptr);
        mivo_event_loop_timer_free(stopper);
        // Nothing of the one-shot subscription is left waiting.
        mivo_event_loop_free(storm.loop);
    });
    // The crash report is printed on failure, since a failure here shows up as a check or fault
    // halt.
    EXPECT_EQ(result.reason, VcpuStopCondition) << crash_report(result.log);
}

namespace {

struct SelfRemoval {
    MivoEventLoop* loop;
    int calls = 0;
};

void unsubscribe_self(MivoEventLoopObject* object, void* context) {
    auto* test = static_cast<SelfRemoval*>(context);
    test->calls++;
    // Removes the item from inside its own callback; the queue still holds 3 more messages but is
    // never dispatched again.
    mivo_event_loop_unsubscribe(test->loop, object);
}

}  // namespace

TEST(EventLoop, CallbackMayUnsubscribeItsOwnObject) {
    auto result = run([] {
        SelfRemoval test;
        test.loop = mivo_event_loop_alloc();
        MivoMessageQueue* queue = filled_queue(4);
        mivo_event_loop_subscribe_message_queue(test.loop, queue, MivoEventLoopEventIn, unsubscribe_self, &test);
        MivoEventLoopTimer* stopper =
            mivo_event_loop_timer_alloc(test.loop, stop_loop, MivoEventLoopTimerTypeOnce, test.loop);
        mivo_event_loop_timer_start(stopper, 5);
        mivo_event_loop_run(test.loop);
        // Four messages waited, yet there was one call, because the item was removed on that call.
        EXPECT_EQ(test.calls, 1);
        mivo_event_loop_timer_free(stopper);
        // Subscribing again works: the map and the link are free.
        mivo_event_loop_subscribe_message_queue(test.loop, queue, MivoEventLoopEventOut, unsubscribe_self, &test);
        mivo_event_loop_unsubscribe(test.loop, queue);
        mivo_event_loop_free(test.loop);
        mivo_message_queue_free(queue);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

namespace {

struct CustomTest {
    MivoEventLoop* loop;
    std::string seen;
};

// Appends the delivered bit set as a decimal number and stops the loop, so only the first delivery
// is recorded.
void on_custom(uint32_t events, void* context) {
    auto* test = static_cast<CustomTest*>(context);
    test->seen += std::to_string(events) + ";";
    mivo_event_loop_stop(test->loop);
}

int32_t post_custom(void* context) {
    auto* loop = static_cast<MivoEventLoop*>(context);
    // Two separate calls; the test expects them to merge into a single delivery.
    mivo_event_loop_set_custom_event(loop, 0x1);
    mivo_event_loop_set_custom_event(loop, 0x4);
    return 0;
}

}  // namespace

TEST(EventLoop, CustomEventsAccumulateUntilDelivered) {
    auto result = run([] {
        CustomTest test;
        test.loop = mivo_event_loop_alloc();
        mivo_event_loop_set_custom_event_callback(test.loop, on_custom, &test);
        // Another thread of higher priority posts both bits before the loop
        // runs.
        MivoThread* poster = mivo_thread_alloc_ex("poster", 1024, post_custom, test.loop);
        mivo_thread_set_priority(poster, MivoThreadPriorityHigh);
        mivo_thread_start(poster);
        mivo_event_loop_run(test.loop);
        // 0x1 | 0x4 = 5, delivered once as "5;".
        EXPECT_EQ(test.seen, "5;");
        // The poster is joined before its thread object is freed.
        mivo_thread_join(poster);
        mivo_thread_free(poster);
        mivo_event_loop_free(test.loop);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(EventLoop, EmptyCustomEventSetIsDeliveredAsIs) {
    auto result = run([] {
        CustomTest test;
        test.loop = mivo_event_loop_alloc();
        mivo_event_loop_set_custom_event_callback(test.loop, on_custom, &test);
        // An empty set still counts as a posted event: the callback runs with 0.
        mivo_event_loop_set_custom_event(test.loop, 0);
        MivoEventLoopTimer* stopper =
            mivo_event_loop_timer_alloc(test.loop, stop_loop, MivoEventLoopTimerTypeOnce, test.loop);
        // Only a backstop: on_custom stops the loop at once if the delivery happens.
        mivo_event_loop_timer_start(stopper, 10);
        mivo_event_loop_run(test.loop);
        EXPECT_EQ(test.seen, "0;");
        mivo_event_loop_timer_free(stopper);
        mivo_event_loop_free(test.loop);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

namespace {

struct TickTest {
    MivoEventLoop* loop;
    std::vector<uint32_t> ticks;
};

void on_tick(void* context) {
    auto* test = static_cast<TickTest*>(context);
    // Records the tick at each call. At call 2 it blocks for 25 ticks, and at call 6 it stops the
    // loop.
    test->ticks.push_back(mivo_get_tick());
    // One slow call: the fixed-rate schedule catches up afterwards.
    if (test->ticks.size() == 2) mivo_delay_tick(25);
    if (test->ticks.size() == 6) mivo_event_loop_stop(test->loop);
}

}  // namespace

TEST(EventLoop, TickRunsAtAFixedRate) {
    auto result = run([] {
        TickTest test;
        test.loop = mivo_event_loop_alloc();
        // Read before tick_set, so the relative values measure from when the tick was armed.
        const uint32_t start = mivo_get_tick();
        mivo_event_loop_tick_set(test.loop, 10, on_tick, &test);
        mivo_event_loop_run(test.loop);
        std::vector<uint32_t> relative;
        // Unsigned subtraction, which still gives the right difference if the tick counter wraps
        // between start and t.
        for (uint32_t t : test.ticks) relative.push_back(t - start);
        // 10, 20 (which takes 25), then the two missed periods at once,
        // and back on the grid: 50, 60.
        EXPECT_EQ(relative, (std::vector<uint32_t>{10, 20, 45, 45, 50, 60}));
        mivo_event_loop_free(test.loop);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

namespace {

struct StopTest {
    MivoEventLoop* loop;
    MivoMessageQueue* queue;
};

int32_t stop_from_outside(void* context) {
    auto* test = static_cast<StopTest*>(context);
    uint32_t value = 1;
    // Timeout 0; the queue has room for 4 and is empty, so the put succeeds and the item becomes
    // ready just before the stop.
    mivo_message_queue_put(test->queue, &value, 0);
    mivo_event_loop_stop(test->loop);
    return 0;
}

void must_not_run(MivoEventLoopObject*, void*) {
    // Fails the test if the loop dispatches the ready item after a stop was requested.
    ADD_FAILURE() << "callback after stop";
}

}  // namespace

TEST(EventLoop, StopFromAnotherThreadLeavesItemsWaitingAndFreeChecksThem) {
    auto result = run([] {
        StopTest test;
        test.loop = mivo_event_loop_alloc();
        test.queue = mivo_message_queue_alloc(4, sizeof(uint32_t));
        mivo_event_loop_subscribe_message_queue(test.loop, test.queue, MivoEventLoopEventIn, must_not_run, nullptr);
        // Higher priority: put and stop happen before the loop wakes.
        MivoThread* stopper = mivo_thread_alloc_ex("stopper", 1024, stop_from_outside, &test);
        mivo_thread_set_priority(stopper, MivoThreadPriorityHigh);
        mivo_thread_start(stopper);
        mivo_event_loop_run(test.loop);
        mivo_thread_join(stopper);
        mivo_thread_free(stopper);
        // The item is still waiting: freeing now is a check failure.
        mivo_event_loop_free(test.loop);
    });
    // The run halts at the free, which comes only after the loop has returned.
    EXPECT_EQ(result.reason, VcpuStopHalt);
    // "[Test]" shows the check failed on the body's thread, which is the one calling free.
    EXPECT_NE(crash_report(result.log).find("[Test] mivo_check failed"), std::string::npos) << result.log;
}

TEST(EventLoop, MisuseCrashes) {
    struct Case {
        const char* name;
        void (*body)();
        const char* reason;
    };
    const Case cases[] = {
        {"the same object twice on one loop, in another direction",
         [] {
             MivoEventLoop* loop = mivo_event_loop_alloc();
             MivoMessageQueue* queue = mivo_message_queue_alloc(1, 1);
             mivo_event_loop_subscribe_message_queue(loop, queue, MivoEventLoopEventIn, must_not_run, nullptr);
             // Two subscriptions of one object on one loop are refused even when their directions
             // differ; across two loops, InAndOutOfOneObjectFromTwoLoops allows it.
             mivo_event_loop_subscribe_message_queue(loop, queue, MivoEventLoopEventOut, must_not_run, nullptr);
         },
         "mivo_check failed"},
        {"an object that is not subscribed",
         [] {
             MivoEventLoop* loop = mivo_event_loop_alloc();
             MivoMessageQueue* queue = mivo_message_queue_alloc(1, 1);
             mivo_event_loop_unsubscribe(loop, queue);
         },
         "mivo_check failed"},
        {"no direction",
         [] {
             MivoEventLoop* loop = mivo_event_loop_alloc();
             MivoMessageQueue* queue = mivo_message_queue_alloc(1, 1);
             // The edge flag with neither In nor Out set: a subscription needs exactly one
             // direction.
             mivo_event_loop_subscribe_message_queue(loop, queue, MivoEventLoopEventFlagEdge, must_not_run, nullptr);
         },
         "Fatal Error"},
        {"both directions",
         [] {
             MivoEventLoop* loop = mivo_event_loop_alloc();
             MivoMessageQueue* queue = mivo_message_queue_alloc(1, 1);
             mivo_event_loop_subscribe_message_queue(loop, queue, MivoEventLoopEventMask, must_not_run, nullptr);
         },
         "Fatal Error"},
        {"freeing a subscribed stream buffer",
         [] {
             MivoEventLoop* loop = mivo_event_loop_alloc();
             MivoStreamBuffer* buffer = mivo_stream_buffer_alloc(16, 1);
             mivo_event_loop_subscribe_stream_buffer(loop, buffer, MivoEventLoopEventIn, must_not_run, nullptr);
             mivo_stream_buffer_free(buffer);
         },
         "mivo_check failed"},
        {"a tick callback with interval 0",
         [] {
             MivoEventLoop* loop = mivo_event_loop_alloc();
             // An interval of 0 is refused when the tick is set, before any run.
             mivo_event_loop_tick_set(loop, 0, stop_loop, loop);
         },
         "mivo_check failed"},
    };
    // Every misuse case runs in a fresh run, because each one halts the board.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.body);
        EXPECT_EQ(result.reason, VcpuStopHalt);
        // The exact reason text tells check failures apart from plain crashes ("Fatal Error") in
        // the direction cases.
        EXPECT_EQ(core_test::crash_reason(result.log), c.reason) << crash_report(result.log);
    }
}

namespace {

struct CrossLoop {
    MivoMessageQueue* queue;
    MivoEventLoop* reader_loop;
    uint32_t received = 0;
};

void on_writable(MivoEventLoopObject* object, void* context) {
    uint32_t value = 42;
    // The single slot must be free when the Out item fires; after the put, the writer's loop is
    // stopped (its context is that loop).
    EXPECT_EQ(mivo_message_queue_put((MivoMessageQueue*)object, &value, 0), MivoStatusOk);
    mivo_event_loop_stop(static_cast<MivoEventLoop*>(context));
}

void on_readable(MivoEventLoopObject* object, void* context) {
    auto* test = static_cast<CrossLoop*>(context);
    // Reads straight into `received`, then stops the reader's loop.
    EXPECT_EQ(mivo_message_queue_get((MivoMessageQueue*)object, &test->received, 0), MivoStatusOk);
    mivo_event_loop_stop(test->reader_loop);
}

int32_t writer_thread(void* context) {
    auto* test = static_cast<CrossLoop*>(context);
    MivoEventLoop* loop = mivo_event_loop_alloc();
    // The writer's own loop subscribes the same queue for Out, while the reader's loop holds its
    // In subscription.
    mivo_event_loop_subscribe_message_queue(loop, test->queue, MivoEventLoopEventOut, on_writable, loop);
    mivo_event_loop_run(loop);
    mivo_event_loop_unsubscribe(loop, test->queue);
    mivo_event_loop_free(loop);
    return 0;
}

}  // namespace

TEST(EventLoop, InAndOutOfOneObjectFromTwoLoops) {
    auto result = run([] {
        CrossLoop test;
        test.queue = mivo_message_queue_alloc(1, sizeof(uint32_t));
        test.reader_loop = mivo_event_loop_alloc();
        mivo_event_loop_subscribe_message_queue(test.reader_loop, test.queue, MivoEventLoopEventIn, on_readable,
                                                &test);
        MivoThread* writer = mivo_thread_alloc_ex("writer", 2048, writer_thread, &test);
        // Low priority: the writer runs only once the test thread blocks in its loop, so the
        // reader is already waiting when the 42 arrives.
        mivo_thread_set_priority(writer, MivoThreadPriorityLow);
        mivo_thread_start(writer);
        mivo_event_loop_run(test.reader_loop);
        EXPECT_EQ(test.received, 42u);
        // Joined before the reader unsubscribes, so by then the writer's loop has unsubscribed and
        // been freed.
        mivo_thread_join(writer);
        mivo_thread_free(writer);
        mivo_event_loop_unsubscribe(test.reader_loop, test.queue);
        mivo_event_loop_free(test.reader_loop);
        mivo_message_queue_free(test.queue);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}
