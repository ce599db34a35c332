// Scheduling, virtual time, interrupts and machine runs.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "kernel_harness.h"

using kt::note;
using Log = std::vector<std::string>;

namespace {

// Smaller numbers are more urgent here: 0x40 and 0x20 preempt where 0xA0 waits. So this level is
// held back by critical sections, which 0x20 in the critical_urgent case is not.
constexpr int kNormalIrqPrio = 0xA0;  // below the syscall ceiling: may call FromISR APIs

// Low (priority 2) creates high (priority 5) mid-body. The log shows high runs inside the create
// call, before low logs again. The returned handle is compared with the task buffer the harness
// records for the last spawn.
TEST(Scheduling, HandleIsTheTaskBufferAndHigherPriorityRunsAtOnce) {
    TaskHandle_t high = nullptr;
    StaticTask_t* high_buffer = nullptr;
    auto reason = kt::run([&] {
        kt::spawn("low", 2, [&] {
            note("low start");
            high = kt::spawn("high", 5, [&] { note("high"); });
            high_buffer = kt::last_task_buffer();
            note("low after create");
            kt::finish();
        });
    });
    // The run ends through kt::finish, which reports VcpuStopCondition.
    EXPECT_EQ(reason, VcpuStopCondition);
    EXPECT_EQ(kt::log(), (Log{"low start", "high", "low after create"}));
    EXPECT_EQ(static_cast<void*>(high), static_cast<void*>(high_buffer));
}

TEST(Scheduling, QueueSendWakesHigherPriorityReceiverBeforeReturning) {
    // Static, so the queue memory outlives the run body; the tasks only start after the body
    // returns, as the before-the-scheduler test shows with "entry" ahead of "task".
    static StaticQueue_t qmem;
    static uint8_t storage[4 * sizeof(int)];
    QueueHandle_t q = nullptr;
    kt::run([&] {
        q = xQueueCreateStatic(4, sizeof(int), storage, &qmem);
        kt::spawn("rx", 6, [&] {
            int v = 0;
            while (xQueueReceive(q, &v, portMAX_DELAY) == pdPASS) note("rx " + std::to_string(v));
        });
        kt::spawn("tx", 3, [&] {
            for (int i = 1; i <= 3; i++) {
                xQueueSend(q, &i, portMAX_DELAY);
                note("tx " + std::to_string(i));
            }
            kt::finish();
        });
    });
    // rx at 6 blocks first on the empty queue. Each send from tx at 3 wakes it, and it preempts
    // before xQueueSend returns, so every "rx i" comes before the matching "tx i".
    EXPECT_EQ(kt::log(), (Log{"rx 1", "tx 1", "rx 2", "tx 2", "rx 3", "tx 3"}));
}

TEST(Scheduling, EqualPrioritiesShareTheCpuOnTheTick) {
    auto worker = [](const char* name) {
        return [name] {
            // UINT32_MAX never equals a tick reached in this test, so each worker logs the first
            // tick it sees.
            TickType_t seen = UINT32_MAX;
            for (;;) {
                TickType_t t = xTaskGetTickCount();
                if (t >= 6) kt::finish();
                if (t != seen) note(std::string(name) + std::to_string(t));
                seen = t;
                // Each pass costs 1000 ns of virtual time, so one 1 ms tick is about 1000 passes.
                // Without the charge t would never move. A runs through tick 0, the tick at 1
                // hands the CPU to B, and so on, giving A0 B1 A2 B3 A4 B5; whichever task first
                // sees t >= 6 ends the run.
                vcpu_charge_ns(1000);
            }
        };
    };
    kt::run([&] {
        kt::spawn("A", 3, worker("A"));
        kt::spawn("B", 3, worker("B"));
    });
    EXPECT_EQ(kt::log(), (Log{"A0", "B1", "A2", "B3", "A4", "B5"}));
}

// Each priority level keeps a round-robin index that moves on at every pick:
// when a higher-priority task blocks again, the next task of the level runs,
// not the one it preempted.
TEST(Scheduling, AfterAPreemptionTheNextTaskOfTheLevelRuns) {
    static StaticSemaphore_t smem;
    auto reason = kt::run([] {
        SemaphoreHandle_t s = xSemaphoreCreateBinaryStatic(&smem);
        // High (5) runs first and parks on the empty semaphore, then A runs as the first task
        // spawned at priority 3.
        kt::spawn("high", 5, [s] {
            for (;;) {
                xSemaphoreTake(s, portMAX_DELAY);
                note("high");
            }
        });
        kt::spawn("A", 3, [s] {
            note("A gives");
            xSemaphoreGive(s);
            note("A after give");
            kt::finish();
        });
        kt::spawn("B", 3, [] {
            for (;;) {
                note("B");
                taskYIELD();
            }
        });
    });
    EXPECT_EQ(reason, VcpuStopCondition);
    // A's give wakes high, which logs and blocks again. The level's index has moved past A, so B
    // runs next. Its yield is what returns the CPU to A for "A after give".
    EXPECT_EQ(kt::log(), (Log{"A gives", "high", "B", "A after give"}));
}

TEST(Scheduling, LongTimeoutPassesInVirtualTimeExactly) {
    static StaticQueue_t qmem;
    // Nothing is ever sent, so the receive can only end by timing out.
    static uint8_t storage[sizeof(int)];
    TickType_t waited = 0;
    BaseType_t result = pdPASS;
    uint64_t ns = 0;
    kt::run([&] {
        QueueHandle_t q = xQueueCreateStatic(1, sizeof(int), storage, &qmem);
        kt::spawn("waiter", 4, [&, q] {
            TickType_t t0 = xTaskGetTickCount();
            int v;
            // pdMS_TO_TICKS(13000) is 13000 ticks, one per millisecond, as the 13000 * 1000000 ns
            // check below confirms; an empty queue that times out returns errQUEUE_EMPTY.
            result = xQueueReceive(q, &v, pdMS_TO_TICKS(13000));
            ns = vcpu_time_ns();
            waited = xTaskGetTickCount() - t0;
            kt::finish();
        });
    });
    EXPECT_EQ(result, errQUEUE_EMPTY);
    EXPECT_EQ(waited, 13000u);
    EXPECT_EQ(ns, 13000ull * 1000000ull);
}

// Each tick-count read costs a little virtual time, so spinning on it until
// a deadline terminates, after a plausible number of reads.
TEST(Scheduling, SpinningOnTheTickCountReachesTheDeadline) {
    uint64_t reads = 0;
    TickType_t end = 0;
    auto reason = kt::run([&] {
        kt::spawn("spinner", 4, [&] {
            TickType_t t0 = xTaskGetTickCount();
            while (xTaskGetTickCount() - t0 < 5) {
                // Guard so the test still ends if reads cost nothing: 50 million reads and the
                // loop gives up, leaving end short of 5.
                if (++reads > 50000000) break;  // would never end without the cost
            }
            end = xTaskGetTickCount();
            kt::finish();
        });
    });
    EXPECT_EQ(reason, VcpuStopCondition);
    EXPECT_EQ(end, 5u);
    // 5 ticks is 5000000 ns. More than 1000 reads means a read costs under 5000 ns; fewer than
    // 5000000 reads means it costs over 1 ns.
    EXPECT_GT(reads, 1000u);
    EXPECT_LT(reads, 5000000u);
}

TEST(Scheduling, DelayUntilKeepsThePeriod) {
    std::vector<TickType_t> wakes;
    kt::run([&] {
        kt::spawn("periodic", 4, [&] {
            TickType_t last = xTaskGetTickCount();
            for (int i = 0; i < 4; i++) {
                kt::busy_ns(3 * 1000000);  // work that eats 3 of the 10 ticks
                // The deadline is taken from last, which advances by exactly 10 per call. So the 3
                // ms of work does not push the wakeups: they land at 10, 20, 30 and 40, not 13, 26
                // and so on.
                xTaskDelayUntil(&last, 10);
                wakes.push_back(xTaskGetTickCount());
            }
            kt::finish();
        });
    });
    EXPECT_EQ(wakes, (std::vector<TickType_t>{10, 20, 30, 40}));
}

// ---- interrupts --------------------------------------------------------------

struct MaskCase {
    // Used as the test-name suffix by the instantiation's name generator.
    const char* name;
    // Called by the task just before the interrupt is raised; unmask is called after 10 µs of busy
    // work.
    void (*mask)();
    void (*unmask)();
    int irq_priority;
    // Order of "masked", "isr" and "unmasked" that shows when the handler actually ran.
    Log expected;
};

class InterruptMasking : public ::testing::TestWithParam<MaskCase> {};

TEST_P(InterruptMasking, DeferredWhileMaskedAndDeliveredOnUnmask) {
    const MaskCase& c = GetParam();
    kt::run([&] {
        kt::irq().setup(3, c.irq_priority, [] { note("isr"); });
        kt::spawn("t", 4, [&] {
            c.mask();
            kt::irq().raise(3);
            kt::busy_ns(10000);
            note("masked");
            c.unmask();
            note("unmasked");
            kt::finish();
        });
    });
    EXPECT_EQ(kt::log(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, InterruptMasking,
    ::testing::Values(MaskCase{"critical",
                               [] { taskENTER_CRITICAL(); },
                               [] { taskEXIT_CRITICAL(); },
                               kNormalIrqPrio,
                               {"masked", "isr", "unmasked"}},
                      MaskCase{"nested_critical",
                               [] {
                                   // Critical sections nest: the pending interrupt is delivered
                                   // only when the count drops back to zero, which is why "inner
                                   // exit" is logged before "isr".
                                   taskENTER_CRITICAL();
                                   taskENTER_CRITICAL();
                               },
                               [] {
                                   taskEXIT_CRITICAL();
                                   note("inner exit");
                                   taskEXIT_CRITICAL();
                               },
                               kNormalIrqPrio,
                               {"masked", "inner exit", "isr", "unmasked"}},
                      MaskCase{"primask",
                               [] { vcpu_set_primask(true); },
                               [] { vcpu_set_primask(false); },
                               0x00,
                               {"masked", "isr", "unmasked"}},
                      // Above the syscall ceiling a critical section does not hold it back.
                      MaskCase{"critical_urgent",
                               [] { taskENTER_CRITICAL(); },
                               [] { taskEXIT_CRITICAL(); },
                               0x20,
                               {"isr", "masked", "unmasked"}},
                      MaskCase{"disable_interrupts",
                               [] { taskDISABLE_INTERRUPTS(); },
                               [] { taskENABLE_INTERRUPTS(); },
                               kNormalIrqPrio,
                               {"masked", "isr", "unmasked"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Interrupts, NestByPriorityAndReportTheActiveException) {
    std::vector<int> seen;
    kt::run([&] {
        kt::irq().setup(1, 0x80, [&] {
            seen.push_back(vcpu_current_exception());
            kt::irq().raise(2);  // more urgent: preempts this handler
            kt::irq().raise(4);  // less urgent: waits for this handler to end
            vcpu_charge_ns(100);
            seen.push_back(vcpu_current_exception());
        });
        kt::irq().setup(2, 0x40, [&] { seen.push_back(vcpu_current_exception()); });
        kt::irq().setup(4, 0xC0, [&] { seen.push_back(vcpu_current_exception()); });
        kt::spawn("t", 4, [&] {
            kt::irq().raise(1);
            vcpu_charge_ns(100);
            seen.push_back(vcpu_current_exception());
            kt::finish();
        });
    });
    EXPECT_EQ(seen, (std::vector<int>{17, 18, 17, 20, 0}));
}

TEST(Interrupts, ALineThatStaysAssertedSlowsTheTaskWithoutFreezingIt) {
    static int runs;
    static bool line;
    // The flags are static so the captureless handler can reach them; they are reset because
    // statics keep their values between tests in one process.
    runs = 0;
    line = true;
    kt::run([] {
        // Like a level-triggered line: pending again whenever its handler ends.
        kt::irq().setup(8, kNormalIrqPrio, [] {
            runs++;
            // Re-raising from its own handler keeps the line pending after every handler run.
            if (line) kt::irq().raise(8);
        });
        kt::spawn("t", 4, [] {
            kt::irq().raise(8);
            // Each preemption point lets one pending handler run, and each run re-raises. After
            // five points the count is 5, with one request still pending.
            for (int i = 0; i < 5; i++) vcpu_preempt_point();
            note("runs " + std::to_string(runs));
            line = false;  // the task quiets the source
            vcpu_preempt_point();
            vcpu_preempt_point();
            note("runs " + std::to_string(runs));
            kt::finish();
        });
    });
    // One handler run per preemption point while the line is held, one more
    // for the pending request left when it drops.
    EXPECT_EQ(kt::log(), (Log{"runs 5", "runs 6"}));
}

struct WakeCase {
    const char* name;
    // Chooses whether the handler passes the woken flag to portYIELD_FROM_ISR.
    bool yield_from_isr;
    Log expected;
};

class IsrWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(IsrWake, HigherPriorityTaskRunsWhenTheHandlerReturns) {
    const WakeCase& c = GetParam();
    static StaticSemaphore_t smem;
    kt::run([&] {
        SemaphoreHandle_t s = xSemaphoreCreateBinaryStatic(&smem);
        kt::irq().setup(5, kNormalIrqPrio, [&, s] {
            BaseType_t woken = pdFALSE;
            // High is already blocked on the semaphore, so the give sets woken.
            xSemaphoreGiveFromISR(s, &woken);
            note(woken ? "isr woke" : "isr");
            if (c.yield_from_isr) portYIELD_FROM_ISR(woken);
        });
        kt::spawn("high", 8, [s] {
            xSemaphoreTake(s, portMAX_DELAY);
            note("high");
        });
        kt::spawn("low", 2, [] {
            kt::irq().raise(5);
            vcpu_charge_ns(10);
            note("low continues");
            // 2 ms of virtual work crosses the 1 ms tick. Without the yield request, that tick is
            // what switches to high, between "low continues" and "low later".
            kt::busy_ns(2000000);  // past the next tick
            note("low later");
            kt::finish();
        });
    });
    EXPECT_EQ(kt::log(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, IsrWake,
    ::testing::Values(WakeCase{"yield_from_isr", true, {"isr woke", "high", "low continues", "low later"}},
                      // Without the yield request the switch waits for the next tick.
                      WakeCase{"no_yield", false, {"isr woke", "low continues", "high", "low later"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Interrupts, KernelCallFromAnInterruptHandlerIsAnAssertion) {
    static StaticQueue_t qmem;
    static uint8_t storage[sizeof(int)];
    auto reason = kt::run([&] {
        QueueHandle_t q = xQueueCreateStatic(1, sizeof(int), storage, &qmem);
        kt::irq().setup(2, kNormalIrqPrio, [q] {
            int v = 1;
            // The assertion halts the run inside this call: the reason is VcpuStopHalt, the count
            // is 1 and "returned" is never logged.
            xQueueSend(q, &v, 0);  // the thread form, from a handler
            note("returned");
        });
        kt::spawn("t", 4, [] {
            // Armed only here, just before the raise.
            kt::asserts().armed = true;
            kt::irq().raise(2);
            vcpu_charge_ns(10);
            kt::finish();
        });
    });
    EXPECT_EQ(reason, VcpuStopHalt);
    EXPECT_EQ(kt::asserts().count, 1);
    EXPECT_TRUE(kt::log().empty());
}

TEST(Interrupts, KernelCallFromDeviceContextIsAnAssertion) {
    static StaticSemaphore_t smem;
    // Static, because the event callback is a plain function pointer and cannot capture s.
    static SemaphoreHandle_t s;
    auto reason = kt::run([&] {
        s = xSemaphoreCreateBinaryStatic(&smem);
        // The callback fires at 1000 ns in device context. Even the FromISR give there counts as
        // one assertion and halts the run before "returned".
        vcpu_event_schedule(
            1000,
            [](void*) {
                xSemaphoreGiveFromISR(s, nullptr);  // models may only raise interrupts
                note("returned");
            },
            nullptr);
        kt::spawn("t", 4, [] {
            kt::asserts().armed = true;
            // Keeps a task alive across the 1000 ns event time so the callback gets to fire.
            vTaskDelay(5);
            kt::finish();
        });
    });
    EXPECT_EQ(reason, VcpuStopHalt);
    EXPECT_EQ(kt::asserts().count, 1);
    EXPECT_TRUE(kt::log().empty());
}

TEST(Interrupts, KernelObjectsBeforeTheSchedulerMaskNormalInterrupts) {
    static StaticSemaphore_t smem;
    kt::run([&] {
        kt::irq().setup(1, kNormalIrqPrio, [] { note("normal isr"); });
        kt::irq().setup(2, 0x40, [] { note("urgent isr"); });
        // Creating an object before the tasks start masks normal-level interrupts. The 0x40 line
        // still runs at the charge, before "entry"; the 0xA0 line waits until the body is done,
        // before "task".
        xSemaphoreCreateBinaryStatic(&smem);
        kt::irq().raise(1);
        kt::irq().raise(2);
        vcpu_charge_ns(10);
        note("entry");
        kt::spawn("t", 4, [] {
            note("task");
            kt::finish();
        });
    });
    EXPECT_EQ(kt::log(), (Log{"urgent isr", "entry", "normal isr", "task"}));
}

// ---- machine runs -------------------------------------------------------------

TEST(Machine, StopReasons) {
    struct Case {
        VcpuStopReason want;
        std::function<void()> setup;
        // Virtual-time limit in ns: 50000000 is the 50 ms the final vcpu_time_ns check reads.
        uint64_t stop_at;
    };
    // Reset for each case, so only the last case's count is checked.
    static int hits = 0;
    std::vector<Case> cases = {
        {VcpuStopPowerOff, [] { kt::spawn("t", 4, [] { vcpu_request_stop(VcpuStopPowerOff); }); }, 0},
        {VcpuStopReset,
         [] {
             vcpu_event_schedule(
                 5000000, [](void*) { vcpu_request_stop(VcpuStopReset); }, nullptr);
             kt::spawn("t", 4, [] { vTaskDelay(portMAX_DELAY); });
         },
         0},
        {VcpuStopCondition,
         [] {
             kt::spawn("t", 4, [] {
                 for (;;) {
                     vTaskDelay(7);
                     hits++;
                 }
             });
         },
         50000000},
    };
    for (auto& c : cases) {
        hits = 0;
        EXPECT_EQ(kt::run(c.setup, c.stop_at), c.want);
    }
    // Wakes at 7, 14 … 49 ms give 7 hits; the next would be at 56 ms, past the limit.
    EXPECT_EQ(hits, 7);  // 49 ms of 7 ms sleeps before the 50 ms limit
    // Reads the clock of the last run after it stopped, which sits exactly at its limit.
    EXPECT_EQ(vcpu_time_ns(), 50000000u);
}

TEST(Machine, EveryTaskBlockedForeverEndsTheRunAsIdle) {
    static StaticSemaphore_t smem;
    // Captured to check the idle message and to keep it out of the test output.
    testing::internal::CaptureStderr();
    auto reason = kt::run([] {
        SemaphoreHandle_t s = xSemaphoreCreateBinaryStatic(&smem);
        // Nothing can ever give the semaphore and nothing else is scheduled, so the run stops as
        // VcpuStopIdle.
        kt::spawn("stuck", 4, [s] { xSemaphoreTake(s, portMAX_DELAY); });
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reason, VcpuStopIdle);
    EXPECT_NE(err.find("idle: every task blocked, nothing left that could wake one"), std::string::npos) << err;
}

TEST(Machine, MaskedWaitForInterruptHaltsTheCore) {
    testing::internal::CaptureStderr();
    auto reason = kt::run([] {
        kt::spawn("crash", 4, [] {
            vcpu_set_primask(true);
            // With PRIMASK set no interrupt can be taken, so waiting for one can never end; the
            // run halts with "halted" on stderr.
            for (;;) vcpu_wait_for_interrupt();
        });
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reason, VcpuStopHalt);
    EXPECT_NE(err.find("halted"), std::string::npos) << err;
}

void scenario() {
    static StaticQueue_t qmem;
    static uint8_t storage[4 * sizeof(int)];
    QueueHandle_t q = xQueueCreateStatic(4, sizeof(int), storage, &qmem);
    kt::irq().setup(7, kNormalIrqPrio, [q] {
        static int n = 0;
        n++;
        BaseType_t woken = pdFALSE;
        xQueueSendFromISR(q, &n, &woken);
        portYIELD_FROM_ISR(woken);
    });
    struct Tick {
        // A static member gives the callback a plain function that can reschedule itself. It fires
        // at 0.7 ms, then 2.0, 3.3 ms and so on, 1.3 ms after each firing.
        static void fire(void*) {
            kt::irq().raise(7);
            vcpu_event_schedule(vcpu_time_ns() + 1300000, fire, nullptr);
        }
    };
    vcpu_event_schedule(700000, Tick::fire, nullptr);
    kt::spawn("consumer", 6, [q] {
        int v;
        for (;;) {
            xQueueReceive(q, &v, portMAX_DELAY);
            kt::busy_ns(200000);
        }
    });
    for (int i = 0; i < 2; i++) {
        kt::spawn(i ? "spin1" : "spin0", 3, [] {
            for (;;) kt::busy_ns(50000);
        });
    }
    kt::spawn("sleeper", 5, [] {
        for (;;) vTaskDelay(3);
    });
    // Short-lived tasks: some end by returning (self-delete), some are
    // deleted by their parent while asleep.
    kt::spawn("churn", 4, [] {
        for (int i = 0;; i++) {
            // Priority 7 is above churn's 4, so the oneshot runs 30 µs of work and returns.
            kt::spawn("oneshot", 7, [] { kt::busy_ns(30000); });
            TaskHandle_t victim = kt::spawn("victim", 2, [] { vTaskDelay(portMAX_DELAY); });
            vTaskDelay(2);
            // The victim is deleted after churn's 2-tick sleep, whether or not the spinners at 3
            // ever let it run.
            vTaskDelete(victim);
        }
    });
}

TEST(Machine, SameInputsGiveTheSameTrace) {
    std::vector<VkTraceRecord> first(4096), second(4096);
    // 40 ms of virtual time; each run restarts the trace that vk_trace_count and vk_trace_hash
    // describe.
    ASSERT_EQ(kt::run(scenario, 40000000), VcpuStopCondition);
    uint64_t count1 = vk_trace_count(), hash1 = vk_trace_hash();
    // vk_trace_copy returns how many records it copied, at most 4096, and the resize trims to
    // that.
    first.resize(vk_trace_copy(first.data(), first.size()));
    ASSERT_EQ(kt::run(scenario, 40000000), VcpuStopCondition);
    second.resize(vk_trace_copy(second.data(), second.size()));
    // Over 100 records, so equal traces are not trivially empty.
    EXPECT_GT(count1, 100u);
    EXPECT_EQ(vk_trace_count(), count1);
    EXPECT_EQ(vk_trace_hash(), hash1);
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); i++) {
        ASSERT_EQ(0, memcmp(&first[i], &second[i], sizeof first[i])) << "record " << i;
    }
}

TEST(Machine, ManyRunsLeaveNoThreads) {
    size_t before = kt::host_thread_count();
    for (int i = 0; i < 25; i++) {
        // Limits of 5.0 ms, 5.1 ms up to 7.4 ms stop the scenario at varying points, including
        // mid-churn.
        ASSERT_EQ(kt::run(scenario, 5000000 + i * 100000), VcpuStopCondition);
        EXPECT_EQ(vk_live_threads(), 0u);
    }
    // Host threads used by the 25 runs must all be gone, not just idle.
    EXPECT_EQ(kt::host_thread_count(), before);
}

}  // namespace

namespace {

void deadlocked_body() {
    static StaticSemaphore_t smem;
    SemaphoreHandle_t s = xSemaphoreCreateBinaryStatic(&smem);
    // The semaphore is never given, so kt::finish is never reached and the run ends idle.
    kt::spawn("stuck", 4, [s] {
        xSemaphoreTake(s, portMAX_DELAY);
        kt::finish();
    });
}

TEST(Harness, ARunThatStopsBeforeItsBodyEndsFailsUnlessItsReasonIsRead) {
    testing::internal::CaptureStderr();
    // A stopped run whose reason is discarded reports a nonfatal failure naming "before its body
    // finished". Reading the reason, as on the next line, avoids it.
    EXPECT_NONFATAL_FAILURE(kt::run(deadlocked_body), "before its body finished");
    EXPECT_EQ(kt::run(deadlocked_body), VcpuStopIdle);
    // The 5 ms limit arrives while the task still has most of its 100-tick sleep to go.
    EXPECT_NONFATAL_FAILURE(kt::run([] { kt::spawn("t", 4, [] { vTaskDelay(100); }); }, 5000000),
                            "before its body finished");
    // Releases the stderr captured for the idle messages without checking it.
    testing::internal::GetCapturedStderr();
}

}  // namespace
