// Threads: configuration checks, the state machine and the scrubber, join,
// application ids, thread flags, delays, heap accounting.
#include <gtest/gtest.h>
#include <mivo/core.h>
#include <FreeRTOS.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <mivo_hal/mivo_hal_memory.h>
#include <stm32u5xx.h>
#include <task.h>

#include <string>
#include <vector>

#include "core_machine.h"

using core_test::crash_report;
using core_test::run;

namespace {

// Set by a test before run. record_state appends each state change of the watched thread in order.
std::vector<MivoThreadState>* states = nullptr;

void record_state(MivoThread* thread, MivoThreadState state, void* context) {
    (void)thread;
    (void)context;
    states->push_back(state);
}

// Its return code 7 is read back after join.
int32_t return_seven(void* context) {
    (void)context;
    return 7;
}

// Never returns, so a thread running it stays alive for the start and join checks.
int32_t idle_forever(void* context) {
    (void)context;
    for (;;) mivo_delay_tick(1000);
}

std::string* appid_seen = nullptr;

// Runs on the child thread and stores the application id it sees for itself.
int32_t note_appid(void* context) {
    (void)context;
    appid_seen->assign(mivo_thread_get_appid(mivo_thread_get_current_id()));
    return 0;
}

// Creates its child from a thread whose appid was set, so the child's id shows what a new thread
// inherits from its creator.
int32_t spawn_and_note_appid(void* context) {
    (void)context;
    MivoThread* child = mivo_thread_alloc_ex("child", 1024, note_appid, nullptr);
    mivo_thread_start(child);
    mivo_thread_join(child);
    mivo_thread_free(child);
    return 0;
}

// Leaves the 100-byte block allocated and frees the 500-byte one, so only the first stays in the
// balance. The test expects 112, more than the 100 requested.
int32_t leak_a_block(void* context) {
    (void)context;
    (void)mivo_fw_malloc(100);
    void* freed = mivo_fw_malloc(500);
    mivo_fw_free(freed);
    return 0;
}

std::string* isr_appid = nullptr;

// Runs in USART3 interrupt context, where the current id must map to "system".
void appid_in_isr(void* context) {
    (void)context;
    isr_appid->assign(mivo_thread_get_appid(mivo_thread_get_current_id()));
}

}  // namespace

// Each case uses a fresh 1024-byte thread, freed afterwards, and must either finish or halt on
// mivo_check. Stack size 262140 is accepted, while 262144, 0 and 1026 are refused. Priority Isr is
// accepted and 32 refused. Reading the return code of a never-started thread is allowed. Freeing
// null and starting with a null callback both halt.
TEST(Thread, ConfigurationLimits) {
    struct Case {
        std::function<void(MivoThread*)> action;
        bool crashes;
    };
    const Case cases[] = {
        {[](MivoThread* t) { mivo_thread_set_stack_size(t, 262140); }, false},
        {[](MivoThread* t) { mivo_thread_set_stack_size(t, 262144); }, true},
        {[](MivoThread* t) { mivo_thread_set_stack_size(t, 0); }, true},
        {[](MivoThread* t) { mivo_thread_set_stack_size(t, 1026); }, true},
        {[](MivoThread* t) { mivo_thread_set_priority(t, MivoThreadPriorityIsr); }, false},
        {[](MivoThread* t) { mivo_thread_set_priority(t, (MivoThreadPriority)32); }, true},
        {[](MivoThread* t) { (void)mivo_thread_get_return_code(t); }, false},
        {[](MivoThread*) { mivo_thread_free(nullptr); }, true},
        {[](MivoThread* t) {
             mivo_thread_set_callback(t, nullptr);
             mivo_thread_start(t);
         },
         true},
    };
    int index = 0;
    for (const Case& c : cases) {
        // c is captured by reference; run returns before the loop moves on, so it stays valid.
        auto result = run([&c] {
            MivoThread* t = mivo_thread_alloc_ex("cfg", 1024, return_seven, nullptr);
            c.action(t);
            mivo_thread_free(t);
        });
        EXPECT_EQ(result.reason, c.crashes ? VcpuStopHalt : VcpuStopCondition) << "case " << index << result.log;
        if (c.crashes) {
            EXPECT_NE(crash_report(result.log).find("mivo_check failed"), std::string::npos) << index;
        }
        index++;
    }
}

// A thread can be started again after join. Each round reports Starting, Running, Stopping and
// Stopped through the callback, join returns true, and the code is 7. The thread id is the thread
// pointer itself.
TEST(Thread, LifecycleStateCallbackJoinAndRestart) {
    std::vector<MivoThreadState> seen;
    states = &seen;
    auto result = run([] {
        MivoThread* t = mivo_thread_alloc_ex("worker", 2048, return_seven, nullptr);
        mivo_thread_set_state_callback(t, record_state);
        for (int round = 0; round < 2; round++) {
            mivo_thread_start(t);
            EXPECT_TRUE(mivo_thread_join(t));
            EXPECT_EQ(mivo_thread_get_state(t), MivoThreadStateStopped);
            EXPECT_EQ(mivo_thread_get_return_code(t), 7);
        }
        EXPECT_EQ(mivo_thread_get_id(t), (MivoThreadId)t);
        mivo_thread_free(t);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << result.log;
    const std::vector<MivoThreadState> once = {MivoThreadStateStarting, MivoThreadStateRunning,
                                               MivoThreadStateStopping, MivoThreadStateStopped};
    std::vector<MivoThreadState> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(seen, twice);
}

// The thread idles forever, so it is still alive at the second start, which must halt with the
// test thread's check message.
TEST(Thread, StartingTwiceCrashes) {
    auto result = run([] {
        MivoThread* t = mivo_thread_alloc_ex("twice", 1024, idle_forever, nullptr);
        mivo_thread_set_priority(t, MivoThreadPriorityLow);
        mivo_thread_start(t);
        mivo_thread_start(t);
    });
    EXPECT_EQ(result.reason, VcpuStopHalt);
    EXPECT_NE(crash_report(result.log).find("[Test] mivo_check failed"), std::string::npos);
}

// Round 0 halts joining the current thread. Round 1 skips that and halts joining a service thread,
// which was never started.
TEST(Thread, JoiningItselfOrAServiceCrashes) {
    for (int which = 0; which < 2; which++) {
        auto result = run([which] {
            if (which == 0) mivo_thread_join(mivo_thread_get_current());
            MivoThread* service = mivo_thread_alloc_service("svc", 1024, idle_forever, nullptr);
            mivo_thread_join(service);
        });
        EXPECT_EQ(result.reason, VcpuStopHalt) << which;
    }
}

// The crash report must begin with the red CRASH line naming the thread "Svc".
TEST(Thread, ServiceThatReturnsCrashesTheSystem) {
    auto result = run([] {
        MivoThread* service = mivo_thread_alloc_service("Svc", 1024, return_seven, nullptr);
        mivo_thread_start(service);
        mivo_delay_tick(10);
    });
    EXPECT_EQ(result.reason, VcpuStopHalt);
    EXPECT_EQ(crash_report(result.log).rfind("\r\n\033[0;31m[CRASH][Svc] Service threads MUST NOT return\r\n", 0), 0u)
        << result.log;
}

// The child of the "storage" thread reports "storage". A null thread, the idle task and code in an
// interrupt all report "system".
TEST(Thread, ApplicationIdsAreInherited) {
    std::string child_appid;
    appid_seen = &child_appid;
    std::string from_isr;
    isr_appid = &from_isr;
    auto result = run([] {
        // The test thread was created by "Init", which was made before the
        // scheduler started: "driver".
        EXPECT_STREQ(mivo_thread_get_appid(mivo_thread_get_current_id()), "driver");
        MivoThread* service = mivo_thread_alloc_ex("service", 2048, spawn_and_note_appid, nullptr);
        mivo_thread_set_appid(service, "storage");
        mivo_thread_start(service);
        mivo_thread_join(service);
        mivo_thread_free(service);
        EXPECT_STREQ(mivo_thread_get_appid(nullptr), "system");
        EXPECT_STREQ(mivo_thread_get_appid(xTaskGetIdleTaskHandle()), "system");
        // The handler is installed, USART3 is pended by hand, and one tick lets it run. Then it is
        // cleared so the interrupt no longer calls this test's callback.
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUsart3, appid_in_isr, nullptr);
        NVIC_SetPendingIRQ(USART3_IRQn);
        mivo_delay_tick(1);
        mivo_hal_interrupt_set_isr(MivoHalInterruptIdUsart3, nullptr, nullptr);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << result.log;
    EXPECT_EQ(child_appid, "storage");
    EXPECT_EQ(from_isr, "system");
}

TEST(Thread, FlagsWait) {
    auto result = run([] {
        MivoThreadId self = mivo_thread_get_current_id();
        // All of 0x3 with only 0x1 pending: nothing, and 0x1 is consumed.
        EXPECT_EQ(mivo_thread_flags_set(self, 0x1), 0x1u);
        EXPECT_EQ(mivo_thread_flags_wait(0x3, MivoFlagWaitAll, 0), (uint32_t)MivoFlagErrorResource);
        EXPECT_EQ(mivo_thread_flags_get(), 0u);
        // Any: returned and cleared, or kept with NoClear.
        mivo_thread_flags_set(self, 0x1);
        EXPECT_EQ(mivo_thread_flags_wait(0x3, MivoFlagWaitAny | MivoFlagNoClear, 0), 0x1u);
        EXPECT_EQ(mivo_thread_flags_get(), 0x1u);
        EXPECT_EQ(mivo_thread_flags_wait(0x3, MivoFlagWaitAny, 0), 0x1u);
        EXPECT_EQ(mivo_thread_flags_get(), 0u);
        // Bit 31 is refused and changes nothing.
        EXPECT_EQ(mivo_thread_flags_set(self, 0x80000001U), (uint32_t)MivoFlagErrorParameter);
        EXPECT_EQ(mivo_thread_flags_get(), 0u);
        // A null thread id is refused the same way, and so is waiting on bit 31.
        EXPECT_EQ(mivo_thread_flags_set(nullptr, 0x1), (uint32_t)MivoFlagErrorParameter);
        EXPECT_EQ(mivo_thread_flags_wait(0x80000000U, MivoFlagWaitAny, 0), (uint32_t)MivoFlagErrorParameter);
        // A time-out takes its time.
        const uint32_t start = mivo_get_tick();
        EXPECT_EQ(mivo_thread_flags_wait(0x4, MivoFlagWaitAny, 25), (uint32_t)MivoFlagErrorTimeout);
        // The wait comes back exactly 25 ticks later, neither earlier nor later.
        EXPECT_EQ(mivo_get_tick() - start, 25u);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

// mivo_ms_to_ticks(123) is 123, so one tick is one ms here. Yet a 10 ms delay moves the tick by
// 11, while zero delays leave it unchanged.
TEST(Thread, DelaysInTicks) {
    auto result = run([] {
        uint32_t start = mivo_get_tick();
        mivo_delay_ms(10);
        EXPECT_EQ(mivo_get_tick() - start, 11u);
        start = mivo_get_tick();
        mivo_delay_ms(0);
        mivo_delay_tick(0);
        EXPECT_EQ(mivo_get_tick(), start);
        mivo_delay_tick(7);
        EXPECT_EQ(mivo_get_tick() - start, 7u);
        EXPECT_EQ(mivo_ms_to_ticks(123), 123u);
        EXPECT_TRUE(mivo_kernel_is_running());
        EXPECT_FALSE(mivo_kernel_is_irq_or_masked());
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

// Tracking mode All is on only while the two threads are allocated. Leaky then ends with a balance
// of 112, logged as an error, and the unnamed thread with 0, logged as info under the name
// "Thread".
TEST(Thread, HeapAccountingReportsTheBalance) {
    auto result = run([] {
        mivo_hal_memory_set_heap_track_mode(MivoHalMemoryHeapTrackModeAll);
        MivoThread* leaky = mivo_thread_alloc_ex("Leaky", 2048, leak_a_block, nullptr);
        MivoThread* clean = mivo_thread_alloc_ex(nullptr, 2048, return_seven, nullptr);
        mivo_hal_memory_set_heap_track_mode(MivoHalMemoryHeapTrackModeNone);
        mivo_thread_start(leaky);
        mivo_thread_join(leaky);
        EXPECT_EQ(mivo_thread_get_heap_size(leaky), 112u);
        mivo_thread_start(clean);
        mivo_thread_join(clean);
        EXPECT_EQ(mivo_thread_get_heap_size(clean), 0u);
    });
    ASSERT_EQ(result.reason, VcpuStopCondition) << result.log;
    EXPECT_NE(result.log.find("\033[0;31m[E][MivoThread] \033[0mLeaky allocation balance: 112\r\n"), std::string::npos)
        << result.log;
    EXPECT_NE(result.log.find("\033[0;32m[I][MivoThread] \033[0mThread allocation balance: 0\r\n"), std::string::npos)
        << result.log;
}
