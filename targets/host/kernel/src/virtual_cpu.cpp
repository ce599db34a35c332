// The virtual CPU: host threads and the baton, virtual time, device events,
// interrupt delivery, preemption points, the idle task's time jump, and run
// and stop. The scheduler core it drives lives in scheduler.cpp.
//
// Principle of operation
// ----------------------
// Every task (and the machine's entry code) runs on a host thread of its own.
// Exactly one of them holds the baton and executes; the others wait on their
// own semaphore inside park(). The holder passes the baton by releasing the
// next thread's semaphore and parking itself, so all kernel state is only ever
// touched by one thread and needs no host lock.
//
// Everything that happens "asynchronously" on the chip happens on the baton
// holder at a preemption point (service()): due device events run in device
// context, the tick (SysTick, the lowest priority) and device interrupts are
// taken in priority order when the execution priority allows them, and a
// pended context switch (PendSV) is taken once the CPU is back in thread mode
// and unmasked.
//
// Virtual time only moves forward by charges, by polling waits and by the
// idle task, which jumps straight to the next due item when nothing else can
// run. With nothing due at all the run stops as idle: nothing will ever
// happen again without the outside world.
//
// A run ends when a CPU thread calls vcpu_request_stop(): it leaves through
// pthread_exit (no firmware frame returns), and vcpu_run() then wakes every
// parked thread with its kill flag set so that it leaves the same way, and
// joins them all.

#include <sched.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel_internal.h"

namespace vk {

Kernel K;
thread_local HostThread* tl_self = nullptr;

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_run_over = false;
std::atomic<int> g_external_stop{VcpuStopNone};
std::atomic<bool> g_external_pending{false};  // a stop or a post from another host thread
std::vector<Event> g_posts;                   // guarded by g_mu
uint64_t g_event_ids = 0;  // never reset: a stale id from an earlier run must not hit a new event
std::atomic<size_t> g_live_threads{0};

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kHostStack = 4u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kHostStack = 4u << 20;
#else
constexpr size_t kHostStack = 1u << 20;
#endif
#else
constexpr size_t kHostStack = 1u << 20;
#endif

uint64_t wall_ns() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- trace -------------------------------------------------------------------
void trace_add(char kind, const char* a, const char* b, int value) {
    VkTraceRecord& r = K.trace[K.trace_count % kTraceCapacity];
    std::memset(&r, 0, sizeof r);
    r.time_ns = K.now.load(std::memory_order_relaxed);
    r.tick = (uint32_t)K.tick;
    r.kind = kind;
    if (a) std::strncpy(r.from, a, sizeof r.from - 1);
    if (b) std::strncpy(r.to, b, sizeof r.to - 1);
    r.value = value;
    K.trace_count++;
    auto mix = [](uint64_t h, const void* p, size_t n) {
        const auto* c = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; i++) h = (h ^ c[i]) * 1099511628211ull;
        return h;
    };
    K.trace_hash = mix(K.trace_hash, &r.time_ns, sizeof r.time_ns);
    K.trace_hash = mix(K.trace_hash, &r.kind, 1);
    K.trace_hash = mix(K.trace_hash, r.from, std::strlen(r.from));
    K.trace_hash = mix(K.trace_hash, r.to, std::strlen(r.to));
    K.trace_hash = mix(K.trace_hash, &r.value, sizeof r.value);
}

// ---- threads and the baton ---------------------------------------------------
bool on_cpu() {
    return tl_self != nullptr || !K.running;
}

static void park(HostThread* self) {
    self->baton.acquire();
    if (self->kill) pthread_exit(nullptr);
}

static void note_stack(HostThread* self) {
    auto sp = (uintptr_t)__builtin_frame_address(0);
    if (self->deepest == 0 || sp < self->deepest) self->deepest = sp;
}

static void signal_run_end() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_run_over = true;
    g_cv.notify_all();
}

static void task_returned();

static void* thread_main(void* arg) {
    auto* self = static_cast<HostThread*>(arg);
    tl_self = self;
    char top;
    self->stack_top = (uintptr_t)&top;
    try {
        park(self);
        if (self->tcb) {
            self->tcb->code(self->tcb->param);
            task_returned();
        } else {
            K.entry();
            stop_machine(VcpuStopHalt, "vcpu: the entry returned without starting the scheduler");
        }
    } catch (...) {  // only the forced unwind of pthread_exit gets here; it must go on
        g_live_threads--;
        if (self->handoff_on_exit) self->handoff_on_exit->baton.release();
        if (self->run_end_on_exit) signal_run_end();
        throw;
    }
    return nullptr;
}

HostThread* spawn_thread(Tcb* tcb) {
    auto* t = new HostThread;
    t->tcb = tcb;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHostStack);
    int rc = pthread_create(&t->tid, &attr, thread_main, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "vcpu: cannot create a host thread (%d)\n", rc);
        std::abort();
    }
    g_live_threads++;
    K.threads.push_back(t);
    return t;
}

static void forget_thread(HostThread* t) {
    K.threads.erase(std::remove(K.threads.begin(), K.threads.end(), t), K.threads.end());
}

void kill_and_join(HostThread* t) {
    t->kill = true;
    t->baton.release();
    pthread_join(t->tid, nullptr);
    forget_thread(t);
    delete t;
}

void hand_baton_to(HostThread* next) {
    HostThread* self = tl_self;
    next->baton.release();
    park(self);
}

void exit_thread_handing_to(HostThread* next) {
    HostThread* self = tl_self;
    self->handoff_on_exit = next;
    K.zombies.push_back(self);
    pthread_exit(nullptr);
}

void reap_zombies() {
    K.num_tasks -= (UBaseType_t)K.zombies.size();
    for (HostThread* t : K.zombies) {
        pthread_join(t->tid, nullptr);
        forget_thread(t);
        delete t;
    }
    K.zombies.clear();
}

[[noreturn]] void stop_machine(VcpuStopReason reason, const char* message) {
    if (message) std::fprintf(stderr, "%s\n", message);
    K.stop_reason = reason;
    HostThread* self = tl_self;
    if (!self) {
        // Bare use outside a run: there is no machine to stop.
        std::fprintf(stderr, "vcpu: stop requested outside a run\n");
        std::abort();
    }
    self->run_end_on_exit = true;
    pthread_exit(nullptr);
}

// ---- registers -----------------------------------------------------------------
int execution_priority() {
    if (K.primask) return 0;
    int p = 256;
    if (K.basepri) p = K.basepri;
    if (K.active_depth) p = std::min(p, K.active[K.active_depth - 1].priority);
    return p;
}

// ---- preemption points ---------------------------------------------------------
static void run_due_events() {
    for (;;) {
        if (K.events.empty()) return;
        uint64_t at = K.events.top().at;
        uint64_t now = K.now.load(std::memory_order_relaxed);
        if (at > now) return;
        if (K.stop_at && at >= K.stop_at) return;
        const EventQueue::Entry ev = K.events.pop();
        K.device_depth++;
        ev.fn(ev.context);
        K.device_depth--;
    }
}

static void update_ticks() {
    if (!K.scheduler_running) return;
    uint64_t now = K.now.load(std::memory_order_relaxed);
    if (now < K.next_tick_ns) return;
    uint64_t n = (now - K.next_tick_ns) / kTickNs + 1;
    K.ticks_due += n;
    K.next_tick_ns += n * kTickNs;
}

static void take_exception(int exception, int priority) {
    if (K.active_depth >= (int)(sizeof K.active / sizeof K.active[0])) {
        stop_machine(VcpuStopHalt, "vcpu: interrupt nesting too deep");
    }
    K.active[K.active_depth++] = {exception, priority};
    K.exceptions_taken++;
    // The tick is implied by the times; the trace keeps switches and device interrupts.
    if (exception != kSysTickException)
        trace_add('I', K.current ? K.current->name : "main", nullptr, exception);
    if (exception == kSysTickException)
        tick_handler();
    else
        K.irq->run(K.irq_ctx, exception);
    K.active_depth--;
    K.irq_check = true;
}

// Exceptions taken at one preemption point. Each exception is taken at most
// once per point: one that is pending again when its handler returns (a level
// line still asserted) waits for the next point, so an interrupt storm slows
// the interrupted code down instead of freezing it.
struct Delivered {
    int list[16];
    int count = 0;
    bool contains(int e) const {
        for (int i = 0; i < count; i++) {
            if (list[i] == e) return true;
        }
        return false;
    }
    bool full() const { return count == 16; }
    void add(int e) {
        if (!full()) list[count++] = e;
    }
};

static bool deliver_one(Delivered& done) {
    if (done.full()) return false;
    int threshold = execution_priority();
    int ex = -1;
    int prio = 256;
    if (K.irq && K.irq_check) {
        ex = K.irq->next(K.irq_ctx, threshold);
        if (ex >= 0)
            prio = K.irq->priority(K.irq_ctx, ex);
        else
            K.irq_check = false;
    }
    if (ex >= 0 && done.contains(ex)) ex = -1;  // still pending: the next point takes it
    bool tick = K.ticks_due && kKernelPriority < threshold;
    if (tick && (ex < 0 || kKernelPriority <= prio)) {
        take_exception(kSysTickException, kKernelPriority);
        return true;
    }
    if (ex >= 0) {
        done.add(ex);
        take_exception(ex, prio);
        return true;
    }
    return false;
}

static void check_stops() {
    if (g_external_pending.load(std::memory_order_acquire) && tl_self) {
        std::vector<Event> posts;
        int ext;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            ext = g_external_stop.load();
            posts.swap(g_posts);
            if (ext == VcpuStopNone) g_external_pending.store(false);
        }
        if (ext != VcpuStopNone) stop_machine((VcpuStopReason)ext, nullptr);
        uint64_t now = K.now.load(std::memory_order_relaxed);
        for (const Event& e : posts) vcpu_event_schedule(now, e.fn, e.context);
    }
    if (K.running && K.stop_at && K.now.load(std::memory_order_relaxed) >= K.stop_at) {
        K.now.store(K.stop_at, std::memory_order_relaxed);
        stop_machine(VcpuStopCondition, nullptr);
    }
}

// Real time: waits until the wall clock has reached virtual time `t` or the
// outside world posted something; returns the virtual time reached.
static uint64_t wall_wait_until(uint64_t t) {
    std::unique_lock<std::mutex> lock(g_mu);
    for (;;) {
        uint64_t elapsed = wall_ns() - K.wall_start_ns;
        if (elapsed >= t) return t;
        if (g_external_pending.load()) return std::max(elapsed, K.now.load(std::memory_order_relaxed));
        g_cv.wait_for(lock, std::chrono::nanoseconds(t - elapsed));
    }
}

static uint64_t next_event_time();

void service() {
    if (!on_cpu() || K.device_depth) return;
    K.services++;
    if (tl_self) note_stack(tl_self);
    // Most points find nothing to do (a register access between two device
    // events): no post from outside, no stop, no event or tick due, no
    // interrupt or tick waiting for delivery. The loop below would do
    // exactly nothing then; only a pended switch may still be taken.
    const uint64_t now = K.now.load(std::memory_order_relaxed);
    if (!K.irq_check && !K.ticks_due && !g_external_pending.load(std::memory_order_acquire) &&
        !(K.running && K.stop_at && now >= K.stop_at) && now < next_event_time() &&
        !(K.scheduler_running && now >= K.next_tick_ns)) {
        if (!K.active_depth) maybe_switch();
        return;
    }
    Delivered done;
    for (;;) {
        check_stops();
        run_due_events();
        update_ticks();
        if (deliver_one(done)) continue;
        break;
    }
    if (!K.active_depth) maybe_switch();
}

static uint64_t next_event_time() {
    return K.events.empty() ? UINT64_MAX : K.events.top().at;
}

static void advance_to(uint64_t t) {
    if (K.stop_at && t > K.stop_at) t = K.stop_at;
    if (K.realtime && K.running) t = wall_wait_until(t);
    if (t > K.now.load(std::memory_order_relaxed)) K.now.store(t, std::memory_order_relaxed);
}

// ---- the idle task's time jump ---------------------------------------------------
void idle_advance() {
    service();
    uint64_t now = K.now.load(std::memory_order_relaxed);
    uint64_t t = next_event_time();
    if (K.delayed.count) {
        auto* first = static_cast<Tcb*>(list_head(&K.delayed));
        uint64_t wake = K.tick_base_ns + first->state_item.value * kTickNs;
        t = std::min(t, wake);
    }
    if (K.pended_ticks || K.ticks_due) t = now;
    if (K.stop_at) t = std::min(t, K.stop_at);
    if (t == UINT64_MAX) {
        if (!K.realtime) stop_machine(VcpuStopIdle, "idle: every task blocked, nothing left that could wake one");
        // Real time: only the outside world can bring news now; it arrives
        // at the virtual time the wall clock has reached meanwhile.
        {
            std::unique_lock<std::mutex> lock(g_mu);
            g_cv.wait(lock, [] { return g_external_pending.load(); });
        }
        advance_to(wall_ns() - K.wall_start_ns);
        return;
    }
    advance_to(std::max(t, now));
    service();
}

// ---- assertions and API prologues -------------------------------------------------
void assert_fail(const char* file, int line) {
    vAssertCalled(file, line);
}

// Kernel calls enter critical sections on the chip; before the scheduler
// starts the port's nesting count is not zero, so the first one leaves BASEPRI
// at the syscall level until the first task runs.
void note_kernel_call_before_start() {
    if (K.running && !K.scheduler_running && tl_self) K.basepri = configMAX_SYSCALL_INTERRUPT_PRIORITY;
}

void api_thread_enter(const char* file, int line) {
    // Not from device context, not from a handler, not from a host thread
    // that is not the CPU.
    if (K.device_depth || in_isr() || !on_cpu()) vAssertCalled(file, line);
    note_kernel_call_before_start();
    service();
}

void api_isr_enter() {
    if (K.device_depth || !on_cpu()) vAssertCalled(__FILE__, __LINE__);
    service();
}

IsrApiScope::IsrApiScope() {
    api_isr_enter();
    K.isr_api_depth++;
}

IsrApiScope::~IsrApiScope() {
    K.isr_api_depth--;
}

void api_exit() {
    if (!K.active_depth) maybe_switch();
}

static void task_returned() {
    // A task function must never return; the firmware's assert handler
    // decides what happens, and the task goes away if that returns.
    assert_fail(__FILE__, __LINE__);
    vTaskDelete(nullptr);
}

void kernel_state_reset() {
    K.running = false;
    K.now.store(0);
    K.stop_at = 0;
    K.stop_reason = VcpuStopNone;
    K.device_depth = 0;
    K.settling = false;
    K.primask = false;
    K.basepri = 0;
    K.active_depth = 0;
    K.irq_check = true;
    K.exceptions_taken = 0;
    K.masked_wfi = 0;
    K.hopeless_polls = 0;
    K.services = 0;
    K.stuck_what = nullptr;
    K.stuck_mark = 0;
    K.scheduler_running = false;
    K.suspended = 0;
    K.critical_nesting = 0xaaaaaaaau;
    K.current = nullptr;
    for (auto& l : K.ready) list_init(&l);
    list_init(&K.delayed);
    K.tick = 0;
    K.ticks_due = 0;
    K.pended_ticks = 0;
    K.tick_base_ns = 0;
    K.next_tick_ns = UINT64_MAX;
    K.switch_pending = false;
    K.yield_pending = false;
    K.isr_api_depth = 0;
    K.num_tasks = 0;
    K.task_counter = 0;
    K.idle = nullptr;
    K.timer_task = nullptr;
    K.start_task = nullptr;
    K.main_thread = nullptr;
    K.trace_count = 0;
    K.trace_hash = 1469598103934665603ull;
    kernel_reset_objects();
}

}  // namespace vk

using namespace vk;

// ---- vcpu.h ----------------------------------------------------------------------
extern "C" {

uint64_t vcpu_time_ns(void) {
    return K.now.load(std::memory_order_relaxed);
}

void vcpu_charge_ns(uint32_t ns) {
    if (K.device_depth || !on_cpu()) return;
    uint64_t now = K.now.load(std::memory_order_relaxed) + ns;
    K.now.store(now, std::memory_order_relaxed);
    if (K.realtime && K.running && K.wall_start_ns + now > wall_ns() + 2000000) (void)wall_wait_until(now);
    service();
}

void vcpu_preempt_point(void) {
    service();
}

void vcpu_wait_for_event(uint64_t deadline_ns) {
    if (K.device_depth || !on_cpu()) return;
    uint64_t t = std::min(next_event_time(), deadline_ns);
    if (K.scheduler_running && kKernelPriority < execution_priority()) t = std::min(t, K.next_tick_ns);
    if (K.stop_at) t = std::min(t, K.stop_at);
    if (t != UINT64_MAX) {
        K.hopeless_polls = 0;
        advance_to(t);
    } else if (!K.realtime && ++K.hopeless_polls > 100000 && tl_self) {
        // No event, no deadline, no tick: the polled state can never change.
        stop_machine(VcpuStopHalt, "vcpu: halted (polling for a device event that can never come)");
    }
    service();
}

void vcpu_poll_stuck(const char* what, uint64_t since_ns) {
    if (K.device_depth || !on_cpu() || !what) return;
    static char message[160];
    uint64_t now = K.now.load(std::memory_order_relaxed);
    bool hung = now >= since_ns && now - since_ns >= VCPU_HANG_AFTER_NS;
    // Only the read that led here passed a preemption point since the last
    // call: the loop does nothing else, so only other code could help it.
    if (!hung && K.stuck_what == what && K.services == K.stuck_mark + 1) {
        uint64_t t = next_event_time();
        if (K.scheduler_running && kKernelPriority < execution_priority()) t = std::min(t, K.next_tick_ns);
        if (K.stop_at) t = std::min(t, K.stop_at);
        if (t != UINT64_MAX) {
            advance_to(std::max<uint64_t>(now, std::min<uint64_t>(t, since_ns + VCPU_HANG_AFTER_NS)));
        } else if (!K.realtime && tl_self) {
            hung = true;
        }
    }
    if (hung && tl_self) {
        std::snprintf(message, sizeof message, "hang: the firmware waits for %s, which nothing can change any more",
                      what);
        stop_machine(VcpuStopHang, message);
    }
    service();
    K.stuck_what = what;
    K.stuck_mark = K.services;
}

VcpuEventId vcpu_event_schedule(uint64_t at_ns, VcpuEventFn fn, void* context) {
    if (!fn) return 0;
    VcpuEventId id = ++g_event_ids;
    K.events.push(at_ns, id, fn, context);
    return id;
}

void vcpu_event_cancel(VcpuEventId id) {
    K.events.cancel(id);
}

void vcpu_set_irq_controller(const VcpuIrqController* controller, void* context) {
    K.irq = controller;
    K.irq_ctx = context;
    K.irq_check = true;
}

void vcpu_irq_kick(void) {
    K.irq_check = true;
}

void vcpu_set_primask(bool masked) {
    K.primask = masked;
    if (!masked) {
        K.masked_wfi = 0;
        K.irq_check = true;
        service();
    }
}

bool vcpu_get_primask(void) {
    return K.primask;
}

void vcpu_set_basepri(uint8_t value) {
    uint8_t old = K.basepri;
    K.basepri = value;
    if (value == 0 || (old != 0 && value > old)) {
        K.irq_check = true;
        service();
    }
}

uint8_t vcpu_get_basepri(void) {
    return K.basepri;
}

int vcpu_current_exception(void) {
    return K.active_depth ? K.active[K.active_depth - 1].exception : 0;
}

// A core that sleeps for good with interrupts masked leaves its peripherals
// running: bytes already in a UART FIFO still go out on the wire (the end of a
// crash report, for one). Let the devices finish what they have in flight,
// for at most 100 ms of virtual time, before the run ends. A stop that a device
// event asks for meanwhile still ends the run as a halt.
static void halt_after_devices_settle(const char* why) {
    K.settling = true;
    uint64_t limit = K.now.load(std::memory_order_relaxed) + 100000000ull;
    for (;;) {
        run_due_events();
        uint64_t t = next_event_time();
        // Events at or after the stop time never run: waiting for them would spin.
        if (t == UINT64_MAX || t > limit || (K.stop_at && t >= K.stop_at)) break;
        advance_to(std::max(t, K.now.load(std::memory_order_relaxed)));
    }
    stop_machine(VcpuStopHalt, why);
}

void vcpu_wait_for_interrupt(void) {
    if (K.device_depth || !on_cpu()) return;
    uint64_t start = K.now.load(std::memory_order_relaxed);
    if (K.primask) {
        // Wakes on a pending interrupt without taking it. A core that keeps
        // sleeping with interrupts masked can never run anything again.
        if (++K.masked_wfi > 1000 && tl_self)
            halt_after_devices_settle("vcpu: core halted (WFI with interrupts masked)");
        for (;;) {
            check_stops();
            run_due_events();
            update_ticks();
            if (K.ticks_due) return;
            if (K.irq && K.irq->next(K.irq_ctx, 256) >= 0) return;
            uint64_t t = next_event_time();
            if (K.scheduler_running) t = std::min(t, K.next_tick_ns);
            uint64_t now = K.now.load(std::memory_order_relaxed);
            if (t == UINT64_MAX || t - start > 60ull * 1000000000ull) {
                if (!tl_self) return;  // bare use: nothing to halt
                halt_after_devices_settle("vcpu: core halted (WFI with interrupts masked)");
            }
            advance_to(std::max(t, now));
        }
    }
    uint64_t taken = K.exceptions_taken;
    for (;;) {
        service();
        if (K.exceptions_taken != taken) return;
        uint64_t t = next_event_time();
        if (K.scheduler_running && kKernelPriority < execution_priority()) t = std::min(t, K.next_tick_ns);
        if (t == UINT64_MAX) {
            if (!tl_self) return;  // bare use: nothing to wait for
            stop_machine(VcpuStopHalt, "vcpu: core halted (WFI with nothing left to wake it)");
        }
        advance_to(std::max(t, K.now.load(std::memory_order_relaxed)));
    }
}

VcpuStopReason vcpu_run(const VcpuRunConfig* config) {
    if (!config || !config->entry || K.running) {
        std::fprintf(stderr, "vcpu: vcpu_run needs an entry and cannot nest\n");
        return VcpuStopHalt;
    }
    // Events scheduled before the run keep their distance from "now" while
    // time restarts at 0 (models set up between runs count from the old end).
    uint64_t base = K.now.load(std::memory_order_relaxed);
    if (base && !K.events.empty()) K.events.shift_back(base);
    kernel_state_reset();
    K.entry = config->entry;
    K.stop_at = config->stop_at_ns;
    K.realtime = config->realtime;
    K.wall_start_ns = wall_ns();
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_external_stop.store(VcpuStopNone);
        g_external_pending.store(false);
        g_posts.clear();
        g_run_over = false;
        K.running = true;
    }
    // Only one CPU thread runs at a time, so they all share one host core:
    // handing the baton to a thread parked on the same core costs a couple of
    // microseconds, across cores ten times more. Threads inherit the mask.
    cpu_set_t caller_mask;
    bool pinned = false;
    const char* pin = std::getenv("VANTREL_VCPU_PIN");
    if (!(pin && pin[0] == '0') && pthread_getaffinity_np(pthread_self(), sizeof caller_mask, &caller_mask) == 0) {
        int cpu = sched_getcpu();
        if (cpu >= 0 && CPU_ISSET(cpu, &caller_mask)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pinned = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
        }
    }
    K.main_thread = spawn_thread(nullptr);
    K.main_thread->baton.release();
    {
        std::unique_lock<std::mutex> lock(g_mu);
        g_cv.wait(lock, [] { return g_run_over; });
    }
    if (pinned) pthread_setaffinity_np(pthread_self(), sizeof caller_mask, &caller_mask);
    // Every other CPU thread is parked; wake each one to leave, then join all.
    std::vector<HostThread*> all = K.threads;
    for (HostThread* t : all) {
        t->kill = true;
        t->baton.release();
    }
    for (HostThread* t : all) {
        pthread_join(t->tid, nullptr);
        delete t;
    }
    K.threads.clear();
    K.zombies.clear();
    K.events.clear();
    {
        std::lock_guard<std::mutex> lock(g_mu);
        K.running = false;
        g_posts.clear();
    }
    K.current = nullptr;
    return K.stop_reason;
}

void vcpu_request_stop(VcpuStopReason reason) {
    if (reason == VcpuStopNone) reason = VcpuStopCondition;
    if (K.settling) reason = VcpuStopHalt;
    if (tl_self && K.running) stop_machine(reason, nullptr);
    std::lock_guard<std::mutex> lock(g_mu);
    if (K.running) {
        g_external_stop.store(reason);
        g_external_pending.store(true, std::memory_order_release);
        g_cv.notify_all();
    }
}

bool vcpu_is_running(void) {
    return K.running;
}

void vcpu_reset_bare(void) {
    if (K.running) return;
    kernel_state_reset();
    K.events.clear();
}

void vcpu_post_external(VcpuEventFn fn, void* context) {
    if (!fn) return;
    std::lock_guard<std::mutex> lock(g_mu);
    if (!K.running) return;
    g_posts.push_back(Event{fn, context});
    g_external_pending.store(true, std::memory_order_release);
    g_cv.notify_all();
}

// ---- vkernel.h -------------------------------------------------------------------
size_t vk_trace_copy(VkTraceRecord* out, size_t max) {
    uint64_t n = std::min<uint64_t>(K.trace_count, kTraceCapacity);
    n = std::min<uint64_t>(n, max);
    uint64_t first = K.trace_count - n;
    for (uint64_t i = 0; i < n; i++) out[i] = K.trace[(first + i) % kTraceCapacity];
    return (size_t)n;
}

uint64_t vk_trace_count(void) {
    return K.trace_count;
}
uint64_t vk_trace_hash(void) {
    return K.trace_hash;
}
size_t vk_live_threads(void) {
    return g_live_threads.load();
}

}  // extern "C"
