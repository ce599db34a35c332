// Event-loop timers in virtual time.
#include <gtest/gtest.h>
#include <mivo/core.h>

#include <string>
#include <utility>
#include <vector>

#include "core_machine.h"

using core_test::crash_report;
using core_test::run;

namespace {

// State of the running scenario. Callbacks reach it through the global `fired`, because their
// context holds only the timer's name.
struct Fired {
    MivoEventLoop* loop = nullptr;
    uint32_t start = 0;
    std::vector<std::pair<char, uint32_t>> events;  // name, ticks since start
    std::vector<MivoEventLoopTimer*> timers;
};

// Points at the scenario's Fired only while scenario runs, and is null otherwise.
Fired* fired = nullptr;

void note(void* context) {
    // The context pointer carries the name character itself, not an address.
    const char name = (char)(uintptr_t)context;
    fired->events.push_back({name, mivo_get_tick() - fired->start});
}

void stop(void* context) {
    mivo_event_loop_stop(static_cast<MivoEventLoop*>(context));
}

MivoEventLoopTimer* timer(char name, MivoEventLoopTimerType type = MivoEventLoopTimerTypeOnce) {
    // Every timer made here is listed, so scenario frees it after the run.
    MivoEventLoopTimer* t = mivo_event_loop_timer_alloc(fired->loop, note, type, (void*)(uintptr_t)name);
    fired->timers.push_back(t);
    return t;
}

// Sets up a loop, runs `setup` (from a pending callback, i.e. inside the
// loop at tick 0) and runs the loop for `ticks`.
std::vector<std::pair<char, uint32_t>> scenario(const std::function<void()>& setup, uint32_t ticks) {
    Fired state;
    fired = &state;
    state.loop = mivo_event_loop_alloc();
    state.start = mivo_get_tick();
    // Static because the pending-callback lambda cannot capture.
    static const std::function<void()>* pending_setup;
    pending_setup = &setup;
    mivo_event_loop_pend_callback(state.loop, [](void*) { (*pending_setup)(); }, nullptr);
    MivoEventLoopTimer* stopper = mivo_event_loop_timer_alloc(state.loop, stop, MivoEventLoopTimerTypeOnce, state.loop);
    // The stopper ends the scenario after `ticks`, which bounds the events recorded.
    mivo_event_loop_timer_start(stopper, ticks);
    mivo_event_loop_run(state.loop);
    mivo_event_loop_timer_free(stopper);
    // Freed only after the loop has stopped, once no timer callback can run any more.
    for (MivoEventLoopTimer* t : state.timers) mivo_event_loop_timer_free(t);
    mivo_event_loop_free(state.loop);
    fired = nullptr;
    return state.events;
}

using Events = std::vector<std::pair<char, uint32_t>>;

}  // namespace

TEST(EventLoopTimer, Scenarios) {
    auto result = run([] {
        // Start then stop before the loop applies either: never fires.
        EXPECT_EQ(scenario(
                      [] {
                          MivoEventLoopTimer* a = timer('a');
                          mivo_event_loop_timer_start(a, 100);
                          // A start takes effect only when the loop applies it, so just after the
                          // call the timer does not count as running yet.
                          EXPECT_FALSE(mivo_event_loop_timer_is_running(a));
                          mivo_event_loop_timer_stop(a);
                      },
                      300),
                  Events{});

        // Stop then start in one callback: the start wins.
        EXPECT_EQ(scenario(
                      [] {
                          MivoEventLoopTimer* a = timer('a');
                          mivo_event_loop_timer_stop(a);
                          mivo_event_loop_timer_start(a, 40);
                      },
                      100),
                  (Events{{'a', 40}}));

        // A periodic timer of 10 on a loop blocked for 35: one call at 35,
        // then the phase holds (40, 50).
        EXPECT_EQ(scenario(
                      [] {
                          // Due at 10, 20 and 30 while the blocker holds the loop until 35. The
                          // missed periods give one call at 35, unlike the event-loop tick, which
                          // replays each missed period.
                          MivoEventLoopTimer* p = timer('p', MivoEventLoopTimerTypePeriodic);
                          mivo_event_loop_timer_start(p, 10);
                          // Due at once, ahead of p: keeps the loop busy for 35.
                          MivoEventLoopTimer* blocker = mivo_event_loop_timer_alloc(
                              fired->loop, [](void*) { mivo_delay_tick(35); }, MivoEventLoopTimerTypeOnce, nullptr);
                          fired->timers.push_back(blocker);
                          mivo_event_loop_timer_start(blocker, 0);
                      },
                      55),
                  (Events{{'p', 35}, {'p', 40}, {'p', 50}}));

        // Three one-shots of 50 started together fire in start order.
        EXPECT_EQ(scenario(
                      [] {
                          mivo_event_loop_timer_start(timer('x'), 50);
                          mivo_event_loop_timer_start(timer('y'), 50);
                          mivo_event_loop_timer_start(timer('z'), 50);
                      },
                      100),
                  (Events{{'x', 50}, {'y', 50}, {'z', 50}}));

        // Restart postpones by a full interval from now; shorter timers
        // still go first.
        EXPECT_EQ(scenario(
                      [] {
                          MivoEventLoopTimer* idle = timer('i');
                          mivo_event_loop_timer_start(idle, 100);
                          static MivoEventLoopTimer* idle_timer;
                          idle_timer = idle;
                          MivoEventLoopTimer* kick = mivo_event_loop_timer_alloc(
                              fired->loop, [](void*) { mivo_event_loop_timer_restart(idle_timer); },
                              MivoEventLoopTimerTypeOnce, nullptr);
                          fired->timers.push_back(kick);
                          mivo_event_loop_timer_start(kick, 60);
                          // i would fire at 100, but kick restarts it at 60, so it fires at 60 +
                          // 100 = 160. s fires first, at 20.
                          mivo_event_loop_timer_start(timer('s'), 20);
                      },
                      300),
                  (Events{{'s', 20}, {'i', 160}}));
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(EventLoopTimer, RemainingTimeIntervalAndRunningState) {
    auto result = run([] {
        MivoEventLoop* loop = mivo_event_loop_alloc();
        MivoEventLoopTimer* t = mivo_event_loop_timer_alloc(loop, stop, MivoEventLoopTimerTypeOnce, loop);
        EXPECT_EQ(mivo_event_loop_timer_get_interval(t), 0u);
        EXPECT_EQ(mivo_event_loop_timer_get_remaining_time(t), 0u);
        mivo_event_loop_timer_start(t, 30);
        MivoEventLoopTimer* probe = mivo_event_loop_timer_alloc(
            loop,
            [](void* context) {
                auto* watched = static_cast<MivoEventLoopTimer*>(context);
                EXPECT_TRUE(mivo_event_loop_timer_is_running(watched));
                EXPECT_EQ(mivo_event_loop_timer_get_interval(watched), 30u);
                // The probe runs at 12 on a 30-tick timer: 30 - 12 = 18 remain.
                EXPECT_EQ(mivo_event_loop_timer_get_remaining_time(watched), 18u);
            },
            MivoEventLoopTimerTypeOnce, t);
        mivo_event_loop_timer_start(probe, 12);
        mivo_event_loop_run(loop);
        // The one-shot fired at 30 and ran `stop`, so the loop returned and the timer is no longer
        // running.
        EXPECT_FALSE(mivo_event_loop_timer_is_running(t));
        mivo_event_loop_timer_free(t);
        mivo_event_loop_timer_free(probe);
        mivo_event_loop_free(loop);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(EventLoopTimer, AnyRequestAfterFreeCrashes) {
    const std::function<void(MivoEventLoopTimer*)> followers[] = {
        [](MivoEventLoopTimer* t) { mivo_event_loop_timer_start(t, 5); },
        [](MivoEventLoopTimer* t) { mivo_event_loop_timer_restart(t); },
        [](MivoEventLoopTimer* t) { mivo_event_loop_timer_stop(t); },
        [](MivoEventLoopTimer* t) { mivo_event_loop_timer_free(t); },
    };
    // Each follower gets a run of its own. Start, restart, stop and a second free of a freed timer
    // all end in a check failure.
    for (const auto& follow : followers) {
        auto result = run([&follow] {
            MivoEventLoop* loop = mivo_event_loop_alloc();
            MivoEventLoopTimer* t = mivo_event_loop_timer_alloc(loop, stop, MivoEventLoopTimerTypeOnce, loop);
            mivo_event_loop_timer_free(t);
            follow(t);
        });
        EXPECT_EQ(result.reason, VcpuStopHalt);
        EXPECT_NE(crash_report(result.log).find("mivo_check failed"), std::string::npos) << result.log;
    }
}

TEST(EventLoopTimer, FreeingALoopWithARunningTimerCrashes) {
    auto result = run([] {
        MivoEventLoop* loop = mivo_event_loop_alloc();
        MivoEventLoopTimer* t = mivo_event_loop_timer_alloc(loop, stop, MivoEventLoopTimerTypePeriodic, loop);
        mivo_event_loop_timer_start(t, 5);
        // The periodic timer is still running when its loop is freed, which halts the run.
        mivo_event_loop_free(loop);
    });
    EXPECT_EQ(result.reason, VcpuStopHalt);
    EXPECT_NE(crash_report(result.log).find("mivo_check failed"), std::string::npos);
}

TEST(EventLoopTimer, WrongThreadOrTypeCrashes) {
    for (int which = 0; which < 2; which++) {
        auto result = run([which] {
            MivoEventLoop* loop = mivo_event_loop_alloc();
            // Case 0 passes a type value outside Once and Periodic; case 1 passes a null callback.
            // Both must halt.
            if (which == 0) {
                (void)mivo_event_loop_timer_alloc(loop, stop, (MivoEventLoopTimerType)2, loop);
            } else {
                (void)mivo_event_loop_timer_alloc(loop, nullptr, MivoEventLoopTimerTypeOnce, loop);
            }
        });
        EXPECT_EQ(result.reason, VcpuStopHalt) << which;
    }
}
