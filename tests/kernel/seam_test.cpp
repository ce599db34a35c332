// The virtual CPU seam as the chip models use it: polling waits, charges,
// bare use without a run, and posts and stops from other host threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel_harness.h"

using kt::note;
using Log = std::vector<std::string>;

namespace {

struct Flag {
    bool set = false;
    static void raise(void* f) { static_cast<Flag*>(f)->set = true; }
};

// The poller waits with no deadline, yet the tick still wakes it each millisecond and lets task
// "high" (priority 6, above the poller's 3) run at tick 2. The test expects "high at 2" to be
// logged before "flag", and the wait to land on 5.3 ms exactly rather than on a tick boundary.
// Seven polls cover ticks 1 to 5 plus the event.
TEST(Seam, PollingWaitJumpsToTheEventWhileTheTickStillPreempts) {
    // Static, so the address handed to the event stays valid for the whole run; it is reset inside
    // the run because a static keeps its value from any earlier run.
    static Flag flag;
    uint64_t seen_at = 0;
    int polls = 0;
    kt::run([&] {
        flag = Flag{};
        // The event time is absolute in nanoseconds, so 5300000 falls between ticks 5 and 6.
        vcpu_event_schedule(5300000, Flag::raise, &flag);  // 5.3 ms
        kt::spawn("high", 6, [] {
            vTaskDelay(2);
            note("high at " + std::to_string(xTaskGetTickCount()));
        });
        kt::spawn("poller", 3, [&] {
            while (!flag.set) {
                polls++;
                vcpu_wait_for_event(UINT64_MAX);
            }
            seen_at = vcpu_time_ns();
            note("flag");
            kt::finish();
        });
    });
    EXPECT_EQ(kt::log(), (Log{"high at 2", "flag"}));
    // Exact equality shows the wait returned at the event's own time, not at the next tick.
    EXPECT_EQ(seen_at, 5300000u);
    EXPECT_LE(polls, 7);  // one wait per tick boundary at most, not one per nanosecond
}

TEST(Seam, PollingWaitStopsAtItsDeadline) {
    static Flag flag;
    uint64_t t = 0;
    kt::run([&] {
        flag = Flag{};
        vcpu_event_schedule(900000, Flag::raise, &flag);
        kt::spawn("poller", 3, [&] {
            // With interrupts masked the tick cannot end the wait early, so only the 250000 ns
            // deadline can return it. That is well before the event at 900000, so the flag stays
            // unset.
            vcpu_set_primask(true);  // no tick in the way
            vcpu_wait_for_event(250000);
            t = vcpu_time_ns();
            vcpu_set_primask(false);
            kt::finish();
        });
    });
    EXPECT_EQ(t, 250000u);
    EXPECT_FALSE(flag.set);
}

TEST(Seam, EventsRunInTimeOrderAndCancelledOnesNever) {
    // The callbacks are captureless lambdas used as plain function pointers, so they reach the
    // vector only through this static pointer.
    static std::vector<int>* order;
    std::vector<int> got;
    order = &got;
    kt::run([] {
        // The integer travels in the void* argument: 1, 2, 3 and 4 are the expected order, and 99
        // must never appear.
        auto push = [](void* v) { order->push_back((int)(intptr_t)v); };
        vcpu_event_schedule(300, push, (void*)3);
        vcpu_event_schedule(100, push, (void*)1);
        VcpuEventId gone = vcpu_event_schedule(200, push, (void*)99);
        // This ties with the event at 300 that was scheduled first, so 3 must come before 4.
        vcpu_event_schedule(300, push, (void*)4);  // same time: in scheduling order
        vcpu_event_schedule(200, push, (void*)2);
        // Cancelling drops 99 from the order. A second cancel of the same id and a cancel of an id
        // never issued must both be ignored without effect.
        vcpu_event_cancel(gone);
        vcpu_event_cancel(gone);   // already gone: ignored
        vcpu_event_cancel(12345);  // unknown: ignored
        kt::spawn("t", 3, [] {
            // Spending 1000 ns passes every time scheduled above, so 1 to 4 have fired before the
            // task schedules its next event.
            kt::busy_ns(1000);
            vcpu_event_schedule(
                0, [](void*) { order->push_back(5); }, nullptr);  // in the past: at once
            // An event whose time is already past runs at this preempt point, which is why 5 lands
            // last.
            vcpu_preempt_point();
            kt::finish();
        });
    });
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Seam, WaitForInterruptSleepsUntilAnInterruptIsTaken) {
    uint64_t woke_at = 0;
    kt::run([&] {
        kt::irq().setup(6, 0xA0, [] { note("isr"); });
        vcpu_event_schedule(
            2500000, [](void*) { kt::irq().raise(6); }, nullptr);
        kt::spawn("t", 3, [&] {
            // The loop rechecks the log after every wake, since a tick also ends the wait. Waking
            // at exactly 2.5 ms shows the raised interrupt, not a tick boundary, ended the last
            // wait.
            vTaskSuspendAll();  // keep the tick from switching tasks; it still wakes the core
            while (kt::log().empty()) vcpu_wait_for_interrupt();
            woke_at = vcpu_time_ns();
            xTaskResumeAll();
            kt::finish();
        });
    });
    EXPECT_EQ(woke_at, 2500000u);
}

TEST(Seam, BareUseRunsEventsAndInterruptsWithoutAMachine) {
    // Without a run, time moves only through vcpu_charge_ns, which fires any event that falls due
    // and takes pending interrupts.
    vcpu_reset_bare();
    kt::irq().install();
    static int fired = 0, handled = 0;
    fired = handled = 0;
    kt::irq().setup(2, 0x80, [] { handled++; });
    vcpu_event_schedule(
        100,
        [](void*) {
            fired++;
            kt::irq().raise(2);
        },
        nullptr);
    // 50 ns is short of the event at 100, so nothing fires.
    vcpu_charge_ns(50);
    EXPECT_EQ(fired, 0);
    // 50 + 60 = 110 passes 100: the event fires, and the interrupt it raises is handled at once
    // because interrupts are unmasked. The clock then reads 110.
    vcpu_charge_ns(60);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(vcpu_time_ns(), 110u);
    // While masked, the raised interrupt stays pending through the charge; clearing the mask takes
    // it straight away, and handled becomes 2.
    vcpu_set_primask(true);
    kt::irq().raise(2);
    vcpu_charge_ns(1);
    EXPECT_EQ(handled, 1);
    vcpu_set_primask(false);
    EXPECT_EQ(handled, 2);
    vcpu_reset_bare();
    EXPECT_EQ(vcpu_time_ns(), 0u);
}

// Real time: the run waits for the wall clock, so an outside thread can wake
// it early (a post) or end it (a stop) while every task sleeps for seconds.
TEST(Seam, RealTimeRunWakesOnAnOutsidePost) {
    // Static, because the ISR and the run entry are captureless and must reach the semaphore
    // without captures.
    static StaticSemaphore_t smem;
    static SemaphoreHandle_t sem;
    uint64_t woke_at = 0;
    std::atomic<bool> posted{false};
    std::thread outside([&] {
        while (!vcpu_is_running()) std::this_thread::yield();
        vcpu_post_external([](void*) { kt::irq().raise(1); }, nullptr);
        posted = true;
    });
    kt::irq().install();
    VcpuRunConfig cfg{};
    // cfg.entry takes no captures, so the capturing setup is parked in a static std::function for
    // it to call.
    static std::function<void()> setup;
    setup = [&] {
        sem = xSemaphoreCreateBinaryStatic(&smem);
        kt::irq().setup(1, 0xA0, [] {
            BaseType_t woken = pdFALSE;
            xSemaphoreGiveFromISR(sem, &woken);
            // The give wakes the waiting task, and the yield switches to it if the give made it
            // ready.
            portYIELD_FROM_ISR(woken);
        });
        kt::spawn("t", 3, [&] {
            // The 20 s timeout only bounds the wait; in real time the outside post ends it long
            // before.
            EXPECT_EQ(xSemaphoreTake(sem, pdMS_TO_TICKS(20000)), pdPASS);
            woke_at = vcpu_time_ns();
            kt::finish();
        });
    };
    cfg.entry = [] {
        setup();
        vTaskStartScheduler();
    };
    cfg.realtime = true;
    EXPECT_EQ(vcpu_run(&cfg), VcpuStopCondition);
    outside.join();
    EXPECT_TRUE(posted);
    EXPECT_LT(woke_at, 20000ull * 1000000ull);
}

TEST(Seam, StopFromAnotherHostThreadEndsARealTimeRun) {
    std::thread outside([] {
        while (!vcpu_is_running()) std::this_thread::yield();
        vcpu_request_stop(VcpuStopPowerOff);
    });
    VcpuRunConfig cfg{};
    cfg.entry = [] {
        kt::spawn("sleeper", 3, [] {
            // The task sleeps 60 s at a time, so only the outside stop request can end the run
            // before that.
            for (;;) vTaskDelay(pdMS_TO_TICKS(60000));
        });
        vTaskStartScheduler();
    };
    cfg.realtime = true;
    EXPECT_EQ(vcpu_run(&cfg), VcpuStopPowerOff);
    outside.join();
    EXPECT_LT(vcpu_time_ns(), 60000ull * 1000000ull);
    // After the stop, no host threads of the run are left alive.
    EXPECT_EQ(vk_live_threads(), 0u);
}

}  // namespace

namespace {

TEST(Seam, EventsScheduledBetweenRunsKeepTheirDistance) {
    static uint64_t fired_at;
    fired_at = 0;
    kt::run([] {
        kt::spawn("t", 3, [] {
            vTaskDelay(7);
            kt::finish();
        });
    });
    ASSERT_EQ(vcpu_time_ns(), 7000000u);  // the end time stays readable after the run
    // The event is set 1.5 ms after the first run's end, at 8.5 ms. The second run is expected to
    // fire it at 1.5 ms, so the event keeps its distance from the old end rather than its absolute
    // time.
    vcpu_event_schedule(
        vcpu_time_ns() + 1500000, [](void*) { fired_at = vcpu_time_ns(); }, nullptr);
    kt::run([] {
        kt::spawn("t", 3, [] {
            vTaskDelay(3);
            kt::finish();
        });
    });
    EXPECT_EQ(fired_at, 1500000u);
}

}  // namespace

namespace {

TEST(Seam, PollingWhatNothingCanChangeHaltsInsteadOfHanging) {
    testing::internal::CaptureStderr();
    auto reason = kt::run([] {
        kt::spawn("stuck", 3, [] {
            // With interrupts masked and no event queued, nothing can end the wait. The run is
            // expected to halt and explain why on stderr instead of spinning forever.
            vcpu_set_primask(true);  // no tick either
            for (;;) vcpu_wait_for_event(UINT64_MAX);
        });
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reason, VcpuStopHalt);
    EXPECT_NE(err.find("can never come"), std::string::npos) << err;
}

}  // namespace

namespace {

// A device that keeps ticking, like a timer model with a periodic event.
void periodic(void*) {
    // Rescheduling itself 10 ms ahead keeps the event queue from ever emptying.
    vcpu_event_schedule(vcpu_time_ns() + 10000000, periodic, nullptr);
}

// The periodic event keeps time moving, but with interrupts masked no interrupt can ever wake the
// core. The run must halt with the "interrupts masked" message at or before the 50 ms stop time.
TEST(Seam, CoreHaltedWithInterruptsMaskedEndsBeforeTheStopTime) {
    testing::internal::CaptureStderr();
    auto reason = kt::run(
        [] {
            vcpu_event_schedule(0, periodic, nullptr);
            kt::spawn("crash", 3, [] {
                vcpu_set_primask(true);
                for (;;) vcpu_wait_for_interrupt();
            });
        },
        50000000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reason, VcpuStopHalt);
    EXPECT_NE(err.find("interrupts masked"), std::string::npos) << err;
    EXPECT_LE(vcpu_time_ns(), 50000000u);
}

}  // namespace
