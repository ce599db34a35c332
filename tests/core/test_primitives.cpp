// Mutexes, semaphores, event flags, message queues, stream buffers, kernel
// timers and critical sections.
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <stm32u5xx.h>

#include <string>

#include "core_machine.h"

using core_test::crash_report;
using core_test::run;

namespace {

// Carries the queue and mutex into the interrupt handler and brings back each call's status for
// checking after the interrupt has run.
struct IsrQueueTest {
    MivoMessageQueue* queue;
    MivoStatus full_no_wait;
    MivoStatus with_timeout;
    MivoStatus null_message;
    MivoStatus get_ok;
    MivoStatus mutex_in_isr;
    MivoMutex* mutex;
};

void isr_queue_work(void* context) {
    auto* test = static_cast<IsrQueueTest*>(context);
    uint32_t value = 9;
    // The queue holds 1 and 2 here, so a put without waiting fails with Resource. A nonzero
    // timeout from an interrupt is a parameter error, as is a null message. The get takes the
    // oldest value, 1, so the test thread later reads 2.
    test->full_no_wait = mivo_message_queue_put(test->queue, &value, 0);
    test->with_timeout = mivo_message_queue_put(test->queue, &value, 10);
    test->null_message = mivo_message_queue_put(test->queue, nullptr, 0);
    test->get_ok = mivo_message_queue_get(test->queue, &value, 0);
    // A mutex cannot be taken from an interrupt, which yields MivoStatusErrorISR.
    test->mutex_in_isr = mivo_mutex_acquire(test->mutex, 0);
}

// Run by the holder thread: it takes the mutex, keeps it 20 ticks, then releases it.
int32_t hold_mutex(void* context) {
    auto* mutex = static_cast<MivoMutex*>(context);
    EXPECT_EQ(mivo_mutex_acquire(mutex, MivoWaitForever), MivoStatusOk);
    mivo_delay_tick(20);
    EXPECT_EQ(mivo_mutex_release(mutex), MivoStatusOk);
    return 0;
}

// Written by on_kernel_timer in the timer task and read by the test thread after its delays.
int kernel_timer_calls = 0;
uint32_t kernel_timer_tick = 0;

void on_kernel_timer(void* context) {
    (void)context;
    kernel_timer_calls++;
    kernel_timer_tick = mivo_get_tick();
}

}  // namespace

TEST(Primitives, MessageQueueStatusCodes) {
    auto result = run([] {
        MivoMessageQueue* queue = mivo_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t value = 0;
        EXPECT_EQ(mivo_message_queue_get(queue, &value, 0), MivoStatusErrorResource);
        uint32_t start = mivo_get_tick();
        // On an empty queue, a 10-tick timeout must return after exactly 10 ticks.
        EXPECT_EQ(mivo_message_queue_get(queue, &value, 10), MivoStatusErrorTimeout);
        EXPECT_EQ(mivo_get_tick() - start, 10u);
        EXPECT_EQ(mivo_message_queue_put(queue, nullptr, 0), MivoStatusErrorParameter);
        value = 1;
        EXPECT_EQ(mivo_message_queue_put(queue, &value, 0), MivoStatusOk);
        value = 2;
        EXPECT_EQ(mivo_message_queue_put(queue, &value, 0), MivoStatusOk);
        // On a full queue, put mirrors get: Resource without waiting, Timeout with one.
        EXPECT_EQ(mivo_message_queue_put(queue, &value, 0), MivoStatusErrorResource);
        EXPECT_EQ(mivo_message_queue_put(queue, &value, 5), MivoStatusErrorTimeout);
        EXPECT_EQ(mivo_message_queue_get_count(queue), 2u);
        EXPECT_EQ(mivo_message_queue_get_space(queue), 0u);
        EXPECT_EQ(mivo_message_queue_get_capacity(queue), 2u);
        EXPECT_EQ(mivo_message_queue_get_message_size(queue), 4u);

        // From an interrupt: never waits, and a time-out is a parameter error.
        IsrQueueTest test = {};
        test.queue = queue;
        test.mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdLPUART1, isr_queue_work, &test);
        NVIC_SetPendingIRQ(LPUART1_IRQn);
        // One tick lets the pended LPUART1 interrupt run isr_queue_work before its results are
        // read.
        mivo_delay_tick(1);
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdLPUART1, nullptr, nullptr);
        EXPECT_EQ(test.full_no_wait, MivoStatusErrorResource);
        EXPECT_EQ(test.with_timeout, MivoStatusErrorParameter);
        EXPECT_EQ(test.null_message, MivoStatusErrorParameter);
        EXPECT_EQ(test.get_ok, MivoStatusOk);
        EXPECT_EQ(test.mutex_in_isr, MivoStatusErrorISR);
        EXPECT_EQ(mivo_message_queue_get(queue, &value, 0), MivoStatusOk);
        EXPECT_EQ(value, 2u);
        mivo_message_queue_free(queue);
        mivo_mutex_free(test.mutex);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(Primitives, MutexOwnershipAndRecursion) {
    auto result = run([] {
        MivoMutex* normal = mivo_mutex_alloc(MivoMutexTypeNormal);
        // Releasing a mutex nobody holds returns Resource.
        EXPECT_EQ(mivo_mutex_release(normal), MivoStatusErrorResource);
        EXPECT_EQ(mivo_mutex_get_owner(normal), nullptr);
        EXPECT_EQ(mivo_mutex_acquire(normal, 0), MivoStatusOk);
        EXPECT_EQ(mivo_mutex_get_owner(normal), mivo_thread_get_current_id());
        // A normal mutex does not nest: a second acquire by its owner fails at once, or times out
        // when a wait is given.
        EXPECT_EQ(mivo_mutex_acquire(normal, 0), MivoStatusErrorResource);
        EXPECT_EQ(mivo_mutex_acquire(normal, 3), MivoStatusErrorTimeout);
        EXPECT_EQ(mivo_mutex_release(normal), MivoStatusOk);

        MivoMutex* recursive = mivo_mutex_alloc(MivoMutexTypeRecursive);
        EXPECT_EQ(mivo_mutex_acquire(recursive, 0), MivoStatusOk);
        EXPECT_EQ(mivo_mutex_acquire(recursive, 0), MivoStatusOk);
        // The recursive mutex counts acquires. After one release the owner keeps it, and only the
        // second release clears the owner.
        EXPECT_EQ(mivo_mutex_release(recursive), MivoStatusOk);
        EXPECT_EQ(mivo_mutex_get_owner(recursive), mivo_thread_get_current_id());
        EXPECT_EQ(mivo_mutex_release(recursive), MivoStatusOk);
        EXPECT_EQ(mivo_mutex_get_owner(recursive), nullptr);

        // Held by another thread: waiting works, releasing it from here does not.
        MivoThread* holder = mivo_thread_alloc_ex("holder", 2048, hold_mutex, normal);
        // At high priority the holder runs as soon as it starts and takes the mutex. Releasing
        // from the test thread then fails as a non-owner, and the acquire waits out the holder's
        // 20 ticks.
        mivo_thread_set_priority(holder, MivoThreadPriorityHigh);
        mivo_thread_start(holder);
        EXPECT_EQ(mivo_mutex_release(normal), MivoStatusErrorResource);
        const uint32_t start = mivo_get_tick();
        EXPECT_EQ(mivo_mutex_acquire(normal, MivoWaitForever), MivoStatusOk);
        EXPECT_EQ(mivo_get_tick() - start, 20u);
        EXPECT_EQ(mivo_mutex_release(normal), MivoStatusOk);
        mivo_thread_join(holder);
        mivo_thread_free(holder);
        mivo_mutex_free(normal);
        mivo_mutex_free(recursive);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(Primitives, SemaphoresAndEventFlags) {
    auto result = run([] {
        // The arguments are the maximum then the initial count, so this is a binary semaphore that
        // starts full.
        MivoSemaphore* binary = mivo_semaphore_alloc(1, 1);
        EXPECT_EQ(mivo_semaphore_get_count(binary), 1u);
        EXPECT_EQ(mivo_semaphore_acquire(binary, 0), MivoStatusOk);
        EXPECT_EQ(mivo_semaphore_acquire(binary, 0), MivoStatusErrorResource);
        EXPECT_EQ(mivo_semaphore_acquire(binary, 4), MivoStatusErrorTimeout);
        EXPECT_EQ(mivo_semaphore_release(binary), MivoStatusOk);
        // Releasing a semaphore already at its maximum returns Resource.
        EXPECT_EQ(mivo_semaphore_release(binary), MivoStatusErrorResource);
        MivoSemaphore* counting = mivo_semaphore_alloc(5, 2);
        EXPECT_EQ(mivo_semaphore_get_count(counting), 2u);
        EXPECT_EQ(mivo_semaphore_get_space(counting), 3u);
        mivo_semaphore_free(binary);
        mivo_semaphore_free(counting);

        MivoEventFlag* flag = mivo_event_flag_alloc();
        EXPECT_EQ(mivo_event_flag_set(flag, 0x1), 0x1u);
        // Wait returns either the flags or an error code in the same uint32_t, which is why the
        // status is cast.
        EXPECT_EQ(mivo_event_flag_wait(flag, 0x3, MivoFlagWaitAll, 0), (uint32_t)MivoStatusErrorResource);
        EXPECT_EQ(mivo_event_flag_get(flag), 0x1u);
        EXPECT_EQ(mivo_event_flag_wait(flag, 0x3, MivoFlagWaitAll, 7), (uint32_t)MivoStatusErrorTimeout);
        EXPECT_EQ(mivo_event_flag_set(flag, 0x2), 0x3u);
        // NoClear leaves the bits set. WaitAny returns the flags as they were, 0x3, and clears
        // only the requested 0x2, leaving 0x1.
        EXPECT_EQ(mivo_event_flag_wait(flag, 0x3, MivoFlagWaitAll | MivoFlagNoClear, 0), 0x3u);
        EXPECT_EQ(mivo_event_flag_wait(flag, 0x2, MivoFlagWaitAny, 0), 0x3u);
        EXPECT_EQ(mivo_event_flag_get(flag), 0x1u);
        // Clear returns the flags from before the clear.
        EXPECT_EQ(mivo_event_flag_clear(flag, 0x1), 0x1u);
        EXPECT_EQ(mivo_event_flag_get(flag), 0u);
        mivo_event_flag_free(flag);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(Primitives, StreamBufferCapacityAndTrigger) {
    auto result = run([] {
        MivoStreamBuffer* buffer = mivo_stream_buffer_alloc(64, 8);
        uint8_t bytes[80] = {};
        // An 80-byte send without waiting into a 64-byte buffer accepts only 64 bytes.
        EXPECT_EQ(mivo_stream_buffer_send(buffer, bytes, sizeof(bytes), 0), 64u);
        EXPECT_EQ(mivo_stream_buffer_bytes_available(buffer), 64u);
        EXPECT_EQ(mivo_stream_buffer_receive(buffer, bytes, sizeof(bytes), 0), 64u);
        mivo_stream_buffer_free(buffer);

        // An In subscriber hears of the data only once the trigger level is reached.
        struct Seen {
            MivoEventLoop* loop;
            size_t available = 0;
            uint32_t at = 0;
        } seen;
        seen.loop = mivo_event_loop_alloc();
        buffer = mivo_stream_buffer_alloc(64, 8);
        // The In callback drains what is there, records the tick and stops the loop, so run
        // returns after the first notification.
        mivo_event_loop_subscribe_stream_buffer(
            seen.loop, buffer, MivoEventLoopEventIn,
            [](MivoEventLoopObject* object, void* context) {
                auto* s = static_cast<Seen*>(context);
                uint8_t data[64];
                s->available = mivo_stream_buffer_receive((MivoStreamBuffer*)object, data, sizeof(data), 0);
                s->at = mivo_get_tick();
                mivo_event_loop_stop(s->loop);
            },
            &seen);
        // The timer callback is a captureless lambda converted to a function pointer, so the
        // buffer reaches it through a static.
        static MivoStreamBuffer* feed;
        feed = buffer;
        MivoEventLoopTimer* feeder = mivo_event_loop_timer_alloc(
            seen.loop,
            [](void*) {
                const uint8_t three[3] = {1, 2, 3};
                mivo_stream_buffer_send(feed, three, sizeof(three), 0);
            },
            MivoEventLoopTimerTypePeriodic, nullptr);
        const uint32_t start = mivo_get_tick();
        // Every 10 ticks 3 bytes arrive, giving 3, 6 and 9 bytes. The trigger of 8 is first
        // reached at tick 30, with 9 bytes available.
        mivo_event_loop_timer_start(feeder, 10);
        mivo_event_loop_run(seen.loop);
        EXPECT_EQ(seen.available, 9u);
        EXPECT_EQ(seen.at - start, 30u);
        mivo_event_loop_timer_free(feeder);
        mivo_event_loop_unsubscribe(seen.loop, buffer);
        mivo_event_loop_free(seen.loop);
        mivo_stream_buffer_free(buffer);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(Primitives, KernelTimerRunsInTheTimerTask) {
    kernel_timer_calls = 0;
    auto result = run([] {
        MivoTimer* once = mivo_timer_alloc(on_kernel_timer, MivoTimerTypeOnce, nullptr);
        const uint32_t start = mivo_get_tick();
        // The one-shot fires once in the timer task, 15 ticks after start, and then reports not
        // running.
        EXPECT_EQ(mivo_timer_start(once, 15), MivoStatusOk);
        EXPECT_TRUE(mivo_timer_is_running(once));
        mivo_delay_tick(100);
        EXPECT_EQ(kernel_timer_calls, 1);
        EXPECT_EQ(kernel_timer_tick - start, 15u);
        EXPECT_FALSE(mivo_timer_is_running(once));
        MivoTimer* periodic = mivo_timer_alloc(on_kernel_timer, MivoTimerTypePeriodic, nullptr);
        // Over 35 ticks the 10-tick period fires at 10, 20 and 30, making 4 calls in all. After
        // the stop, 50 more ticks add none.
        mivo_timer_start(periodic, 10);
        mivo_delay_tick(35);
        mivo_timer_stop(periodic);
        EXPECT_EQ(kernel_timer_calls, 4);
        mivo_delay_tick(50);
        EXPECT_EQ(kernel_timer_calls, 4);
        mivo_timer_free(once);
        mivo_timer_free(periodic);
        mivo_delay_tick(1);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(Primitives, MisuseCrashes) {
    struct Case {
        const char* name;
        void (*body)();
        const char* reason;
    };
    // Every case must halt with the given reason: an initial count above the maximum, a maximum of
    // 0, flag bit 24, a queue of 0 messages, a stream buffer of size 0, a null timer callback, a
    // forever period and a null mutex fail a check. The unknown mutex type ends in "Fatal Error"
    // instead.
    const Case cases[] = {
        {"semaphore start above its maximum", [] { (void)mivo_semaphore_alloc(1, 2); }, "mivo_check failed"},
        {"semaphore of maximum 0", [] { (void)mivo_semaphore_alloc(0, 0); }, "mivo_check failed"},
        {"event flag bit 24",
         [] {
             MivoEventFlag* flag = mivo_event_flag_alloc();
             mivo_event_flag_set(flag, 1U << 24);
         },
         "mivo_check failed"},
        {"queue of no messages", [] { (void)mivo_message_queue_alloc(0, 4); }, "mivo_check failed"},
        {"stream buffer of size 0", [] { (void)mivo_stream_buffer_alloc(0, 1); }, "mivo_check failed"},
        {"unknown mutex type", [] { (void)mivo_mutex_alloc((MivoMutexType)5); }, "Fatal Error"},
        {"timer without callback", [] { (void)mivo_timer_alloc(nullptr, MivoTimerTypeOnce, nullptr); },
         "mivo_check failed"},
        {"timer period of forever",
         [] {
             MivoTimer* timer = mivo_timer_alloc(on_kernel_timer, MivoTimerTypeOnce, nullptr);
             mivo_timer_start(timer, MivoWaitForever);
         },
         "mivo_check failed"},
        {"null mutex", [] { (void)mivo_mutex_acquire(nullptr, 0); }, "mivo_check failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.body);
        EXPECT_EQ(result.reason, VcpuStopHalt);
        EXPECT_EQ(core_test::crash_reason(result.log), c.reason) << crash_report(result.log);
    }
}

TEST(Primitives, CriticalSectionsNestAndMaskInterrupts) {
    // Static so the captureless handler lambda can reach it. It is reset before the run.
    static int isr_calls = 0;
    isr_calls = 0;
    auto result = run([] {
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUart4, [](void*) { isr_calls++; }, nullptr);
        {
            mivo::CriticalSection outer;
            {
                mivo::CriticalSection inner;
                // The interrupt is pended inside both sections. Leaving the inner one keeps it
                // masked, because the outer section is still open.
                NVIC_SetPendingIRQ(UART4_IRQn);
                mivo_hal_cortex_delay_us(10);
            }
            mivo_hal_cortex_delay_us(10);
            EXPECT_EQ(isr_calls, 0);
        }
        // Once the outer section ends, one tick lets the pending interrupt run exactly once.
        mivo_delay_tick(1);
        EXPECT_EQ(isr_calls, 1);
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUart4, nullptr, nullptr);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}
