// Shared state of the host kernel. Everything here is touched only by the
// holder of the baton (the one CPU thread that runs), so no host locking is
// needed inside the kernel; the baton hand-over itself is the only
// synchronisation (a semaphore release/acquire pair).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <semaphore>
#include <unordered_map>
#include <vector>

#include "FreeRTOS.h"
#include "task.h"
#include "event_queue.h"
#include "vcpu.h"
#include "vkernel.h"

namespace vk {

// ---- intrusive lists (nodes live in caller-provided kernel object memory) ----
struct List;
struct ListItem {
    ListItem* next;
    ListItem* prev;
    List* owner;
    uint64_t value;
    void* container;
};
// A ready list is a ring walked by its round-robin index: every pick moves
// the index on by one, and a task made ready goes in just behind the index,
// so it runs after every other task of its level has had a turn. Lists that
// never move their index keep it on the sentinel, where "behind the index"
// is the plain end of the list.
struct List {
    ListItem end;  // sentinel
    ListItem* index;
    uint32_t count;
};
void list_init(List* list);
void list_item_init(ListItem* item, void* container);
void list_insert_end(List* list, ListItem* item);  // just behind the index
void* list_next_round_robin(List* list);           // moves the index on; the list must not be empty
void list_insert_sorted(List* list, ListItem* item);  // ascending value, FIFO among equals
void list_remove(ListItem* item);
inline void* list_head(const List* list) {
    return list->count ? list->end.next->container : nullptr;
}

struct HostThread;

constexpr uint32_t kTaskMagic = 0x7A5C7CB1u;
constexpr uint32_t kQueueMagic = 0x0EE0A11Eu;
constexpr uint32_t kEventGroupMagic = 0xE6E6E6E6u;
constexpr uint32_t kStreamMagic = 0x57EA0B0Fu;
constexpr uint32_t kTimerMagic = 0x7133E125u;
constexpr uint32_t kDeadMagic = 0xDEADDEADu;

constexpr int kKernelPriority = configKERNEL_INTERRUPT_PRIORITY;  // SysTick and PendSV
constexpr int kSysTickException = 15;
constexpr uint64_t kTickNs = 1000000000ull / configTICK_RATE_HZ;
constexpr uint32_t kTickReadNs = 10;  // a tick-count read, as long as a core register read

enum class TaskState : uint8_t { Ready, Blocked, Suspended, Deleted };

}  // namespace vk

struct tskTaskControlBlock {
    uint32_t magic;
    vk::TaskState state;
    bool timed_out;      // the last block ended by time-out rather than an event
    bool delay_aborted;  // xTaskAbortDelay ended the last block; the wait gives up
    uint8_t notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES];
    char name[configMAX_TASK_NAME_LEN];
    UBaseType_t priority;       // effective (may be inherited)
    UBaseType_t base_priority;  // assigned
    UBaseType_t mutexes_held;
    vk::ListItem state_item;  // ready list or delayed list
    vk::ListItem event_item;  // waiters of a kernel object
    void* tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
    StackType_t* stack;
    uint32_t stack_depth;
    TaskFunction_t code;
    void* param;
    vk::HostThread* host;
    // CPU registers that follow the task across switches
    bool primask;
    uint8_t basepri;
    uint32_t critical_nesting;
    // event group wait
    uint32_t eg_wait_bits;
    uint32_t eg_flags;
    uint32_t eg_result;
    uint32_t number;
};

namespace vk {

struct HostThread {
    pthread_t tid{};
    std::binary_semaphore baton{0};
    bool kill = false;
    bool run_end_on_exit = false;
    HostThread* handoff_on_exit = nullptr;
    tskTaskControlBlock* tcb = nullptr;  // null for the entry thread
    uintptr_t stack_top = 0;
    uintptr_t deepest = 0;  // lowest stack address seen at a preemption point
};

struct Event {
    VcpuEventFn fn;
    void* context;
};

struct ActiveException {
    int exception;
    int priority;
};

constexpr size_t kTraceCapacity = 4096;

struct Kernel {
    // machine
    bool running = false;
    std::atomic<uint64_t> now{0};
    uint64_t stop_at = 0;
    bool realtime = false;
    uint64_t wall_start_ns = 0;
    VcpuStopReason stop_reason = VcpuStopNone;
    void (*entry)(void) = nullptr;
    EventQueue events;
    int device_depth = 0;
    bool settling = false;  // the core has halted; devices finish what is in flight
    // interrupts
    const VcpuIrqController* irq = nullptr;
    void* irq_ctx = nullptr;
    bool primask = false;
    uint8_t basepri = 0;
    ActiveException active[64];
    int active_depth = 0;
    bool irq_check = false;
    uint64_t exceptions_taken = 0;
    uint32_t masked_wfi = 0;
    uint32_t hopeless_polls = 0;  // polling waits in a row that nothing could ever end
    uint64_t services = 0;        // preemption points passed (tells a bare polling loop from one that does more)
    const char* stuck_what = nullptr;  // the state the last vcpu_poll_stuck was about
    uint64_t stuck_mark = 0;           // `services` right after it
    // scheduler
    bool scheduler_running = false;
    UBaseType_t suspended = 0;
    uint32_t critical_nesting = 0xaaaaaaaau;
    tskTaskControlBlock* current = nullptr;
    List ready[configMAX_PRIORITIES];
    List delayed;
    uint64_t tick = 0;
    uint64_t ticks_due = 0;     // SysTick interrupts not yet taken
    uint64_t pended_ticks = 0;  // ticks that arrived while the scheduler was suspended
    uint64_t tick_base_ns = 0;
    uint64_t next_tick_ns = UINT64_MAX;
    bool switch_pending = false;  // PendSV
    bool yield_pending = false;   // xYieldPending
    int isr_api_depth = 0;
    UBaseType_t num_tasks = 0;  // self-deleted tasks count until the idle task reaps them
    uint32_t task_counter = 0;
    tskTaskControlBlock* idle = nullptr;
    tskTaskControlBlock* timer_task = nullptr;
    tskTaskControlBlock* start_task = nullptr;  // runs first: the last created of the highest priority
    HostThread* main_thread = nullptr;
    std::vector<HostThread*> threads;
    std::vector<HostThread*> zombies;
    // trace
    VkTraceRecord trace[kTraceCapacity];
    uint64_t trace_count = 0;
    uint64_t trace_hash = 1469598103934665603ull;
};

extern Kernel K;
extern thread_local HostThread* tl_self;

// ---- virtual CPU ----
bool on_cpu();  // the calling thread may act as the CPU
HostThread* spawn_thread(tskTaskControlBlock* tcb);  // a parked CPU thread for a task (null: the entry)
void kill_and_join(HostThread* thread);
void hand_baton_to(HostThread* next);  // returns when the calling thread gets the baton back
// The calling task's thread leaves for good; `next` gets the baton once it has.
[[noreturn]] void exit_thread_handing_to(HostThread* next);
inline bool in_isr() {
    return K.active_depth > 0;
}
int execution_priority();
void service();       // a preemption point
void maybe_switch();  // take a pended context switch if the CPU allows it
[[noreturn]] void stop_machine(VcpuStopReason reason, const char* message);
void trace_add(char kind, const char* a, const char* b, int value);

// ---- scheduler (used by the object modules) ----
using Tcb = tskTaskControlBlock;
void assert_fail(const char* file, int line);
#define VK_ASSERT(cond)                            \
    do {                                           \
        if (!(cond)) {                             \
            ::vk::assert_fail(__FILE__, __LINE__); \
        }                                          \
    } while (0)
#define VK_ASSERT_RET(cond, ret)                   \
    do {                                           \
        if (!(cond)) {                             \
            ::vk::assert_fail(__FILE__, __LINE__); \
            return ret;                            \
        }                                          \
    } while (0)

void api_thread_enter(const char* file, int line);  // asserts thread context, then preemption point
void api_isr_enter();
// Interrupt-safe calls never switch by themselves, even from a task: a woken
// task waits for portYIELD_FROM_ISR, the next tick or the next yield.
struct IsrApiScope {
    IsrApiScope();
    ~IsrApiScope();
    IsrApiScope(const IsrApiScope&) = delete;
    IsrApiScope& operator=(const IsrApiScope&) = delete;
};
#define VK_THREAD_API() ::vk::api_thread_enter(__FILE__, __LINE__)
#define VK_ISR_API() ::vk::IsrApiScope vk_isr_api_scope_
void api_exit();  // end of a call: take a pended switch

// Blocks the current task on `event_list` (may be null) for `ticks` (> 0,
// portMAX_DELAY = forever). Returns true when woken by an event, false on
// time-out.
bool block_current(List* event_list, TickType_t ticks, bool priority_ordered = true);
// Same with an absolute wake tick (UINT64_MAX = forever).
bool block_current_until(List* event_list, uint64_t wake_tick, bool priority_ordered);
// Makes a blocked task ready; returns true if it outranks the running task
// (a switch is then requested or pended as the context allows).
bool unblock(Tcb* task, bool timed_out);
// Wakes the first waiter of an event list; returns whether it outranks the
// running task.
bool wake_first(List* event_list);
void set_effective_priority(Tcb* task, UBaseType_t priority);
void request_switch();  // a higher-priority task became ready
bool can_block();
uint64_t tick_now();
// Deadline arithmetic for the retry loops of blocking calls. A wait that
// xTaskAbortDelay ended has no time left. A new wait starts clean, so an
// abort that ended a plain delay is not carried into the next wait.
struct Timeout {
    uint64_t deadline;  // UINT64_MAX = forever
    explicit Timeout(TickType_t ticks) : deadline(ticks == portMAX_DELAY ? UINT64_MAX : tick_now() + ticks) {
        if (K.current) K.current->delay_aborted = false;
    }
    TickType_t remaining() const {
        if (K.current && K.current->delay_aborted) {
            K.current->delay_aborted = false;
            return 0;
        }
        if (deadline == UINT64_MAX) return portMAX_DELAY;
        uint64_t now = tick_now();
        return now >= deadline ? 0 : (TickType_t)(deadline - now);
    }
};

void tick_handler();  // the SysTick handler
Tcb* pick_next();     // the task to run next (advances its level's round-robin index)
void kernel_reset_objects();  // timers module state at run start
void idle_advance();          // the idle task's time jump
void task_thread_create(Tcb* tcb);
void task_delete(Tcb* tcb);  // does not return when tcb is the running task
void scheduler_start_now();  // never returns
void process_pended_ticks();
void force_switch();      // the running task can no longer run: switch regardless of masks
bool maybe_switch_now();  // maybe_switch(), reporting whether a switch was attempted
void queue_create_raw(struct ::QueueDefinition* q, UBaseType_t length, UBaseType_t item_size,
                      uint8_t* storage, uint8_t type);
void note_kernel_call_before_start();
void timers_start_task();  // creates the timer-service task at scheduler start
void reap_zombies();

}  // namespace vk
