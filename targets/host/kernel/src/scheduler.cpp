// The scheduler core: kernel lists, ready lists, context switches, blocking
// and waking, priorities, the tick handler, task deletion and the start of
// the scheduler. It runs only on the baton holder (see virtual_cpu.cpp).

#include "kernel_internal.h"

namespace vk {

// ---- lists -------------------------------------------------------------------
void list_init(List* list) {
    list->end.next = &list->end;
    list->end.prev = &list->end;
    list->end.owner = list;
    list->end.value = UINT64_MAX;
    list->end.container = nullptr;
    list->index = &list->end;
    list->count = 0;
}

void list_item_init(ListItem* item, void* container) {
    item->next = item->prev = nullptr;
    item->owner = nullptr;
    item->value = 0;
    item->container = container;
}

void list_insert_end(List* list, ListItem* item) {
    ListItem* index = list->index;
    item->next = index;
    item->prev = index->prev;
    index->prev->next = item;
    index->prev = item;
    item->owner = list;
    list->count++;
}

void* list_next_round_robin(List* list) {
    list->index = list->index->next;
    if (list->index == &list->end) list->index = list->end.next;
    return list->index->container;
}

void list_insert_sorted(List* list, ListItem* item) {
    ListItem* pos = list->end.next;
    while (pos != &list->end && pos->value <= item->value) pos = pos->next;
    item->next = pos;
    item->prev = pos->prev;
    pos->prev->next = item;
    pos->prev = item;
    item->owner = list;
    list->count++;
}

void list_remove(ListItem* item) {
    if (!item->owner) return;
    if (item->owner->index == item) item->owner->index = item->prev;
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->owner->count--;
    item->owner = nullptr;
    item->next = item->prev = nullptr;
}

// ---- task registers ------------------------------------------------------------
static void save_regs(Tcb* t) {
    t->primask = K.primask;
    t->basepri = K.basepri;
    t->critical_nesting = K.critical_nesting;
}

static void load_regs(Tcb* t) {
    K.primask = t->primask;
    K.basepri = t->basepri;
    K.critical_nesting = t->critical_nesting;
    K.irq_check = true;
    // The hook's register writes belong to the switch itself: no preemption
    // point and no time of their own, as inside PendSV on the chip.
    K.device_depth++;
    {
        // The configuration's switched-in trace point, expanded where the
        // incoming task is current, as inside the kernel on the chip.
        struct {
            StackType_t* pxStack;
        } incoming{t->stack};
        [[maybe_unused]] const auto* pxCurrentTCB = &incoming;
        traceTASK_SWITCHED_IN();
    }
    K.device_depth--;
}

// ---- scheduling ----------------------------------------------------------------
uint64_t tick_now() {
    return K.tick;
}

extern "C" uint64_t vk_tick_now(void) {
    if (!K.scheduler_running) return 0;
    uint64_t now = K.now.load(std::memory_order_relaxed);
    return now < K.tick_base_ns ? 0 : (now - K.tick_base_ns) / kTickNs;
}

Tcb* pick_next() {
    for (int p = configMAX_PRIORITIES - 1; p >= 0; p--) {
        if (K.ready[p].count) return static_cast<Tcb*>(list_next_round_robin(&K.ready[p]));
    }
    return nullptr;
}

static const char* name_of(Tcb* t) {
    return t ? t->name : "main";
}

// Hands the CPU to `next`; returns when the calling task runs again.
static void switch_to(Tcb* next) {
    Tcb* prev = K.current;
    if (next == prev || !next) return;
    if (prev) save_regs(prev);
    K.current = next;
    load_regs(next);
    trace_add('S', name_of(prev), next->name, 0);
    hand_baton_to(next->host);
}

static void context_switch() {
    switch_to(pick_next());
}

void force_switch() {
    context_switch();
}

void maybe_switch() {
    (void)maybe_switch_now();
}

bool maybe_switch_now() {
    if (!K.switch_pending) return false;
    if (!K.scheduler_running || K.suspended || K.active_depth || !tl_self) return false;
    if (execution_priority() <= kKernelPriority) return false;
    K.switch_pending = false;
    context_switch();
    return true;
}

void request_switch() {
    if (K.active_depth || K.suspended || K.isr_api_depth)
        K.yield_pending = true;
    else
        K.switch_pending = true;
}

static void make_ready(Tcb* t) {
    t->state = TaskState::Ready;
    list_insert_end(&K.ready[t->priority], &t->state_item);
}

bool unblock(Tcb* t, bool timed_out) {
    list_remove(&t->event_item);
    list_remove(&t->state_item);
    t->timed_out = timed_out;
    make_ready(t);
    if (!K.current || t->priority > K.current->priority) {
        request_switch();
        return true;
    }
    return false;
}

bool wake_first(List* event_list) {
    auto* t = static_cast<Tcb*>(list_head(event_list));
    if (!t) return false;
    return unblock(t, false);
}

bool can_block() {
    return K.scheduler_running && K.suspended == 0 && K.current && !in_isr() && tl_self;
}

bool block_current_until(List* event_list, uint64_t wake_tick, bool priority_ordered) {
    Tcb* t = K.current;
    VK_ASSERT_RET(can_block(), false);
    list_remove(&t->state_item);
    if (event_list) {
        if (priority_ordered) {
            t->event_item.value = (uint64_t)(configMAX_PRIORITIES - t->priority);
            list_insert_sorted(event_list, &t->event_item);
        } else {
            t->event_item.value = 0;
            list_insert_end(event_list, &t->event_item);
        }
    }
    t->state = TaskState::Blocked;
    t->timed_out = false;
    t->delay_aborted = false;
    if (wake_tick != UINT64_MAX) {
        t->state_item.value = wake_tick;
        list_insert_sorted(&K.delayed, &t->state_item);
    }
    context_switch();
    return !t->timed_out;
}

bool block_current(List* event_list, TickType_t ticks, bool priority_ordered) {
    return block_current_until(event_list, ticks == portMAX_DELAY ? UINT64_MAX : K.tick + ticks,
                               priority_ordered);
}

// A waiting task keeps its place in the object's wait list; only its sort key
// changes, which places the waiters that arrive after it. (Event-group
// waiters are in arrival order and have no key.)
void set_effective_priority(Tcb* t, UBaseType_t priority) {
    if (t->priority == priority) return;
    bool in_ready = t->state == TaskState::Ready && t->state_item.owner == &K.ready[t->priority];
    if (in_ready) list_remove(&t->state_item);
    t->priority = priority;
    if (in_ready) list_insert_end(&K.ready[priority], &t->state_item);
    if (t->event_item.value != 0) t->event_item.value = (uint64_t)(configMAX_PRIORITIES - priority);
}

// The SysTick handler: advance the tick, wake sleepers, slice time.
void tick_handler() {
    uint64_t n = K.ticks_due;
    K.ticks_due = 0;
    if (K.suspended) {
        K.pended_ticks += n;
        return;
    }
    K.tick += n;
    while (K.delayed.count) {
        auto* t = static_cast<Tcb*>(list_head(&K.delayed));
        if (t->state_item.value > K.tick) break;
        if (unblock(t, true)) K.yield_pending = true;
    }
    // Time slicing: the switch moves the level's index on to the next task.
    if (K.current && K.ready[K.current->priority].count > 1) K.yield_pending = true;
    if (K.yield_pending) {
        K.yield_pending = false;
        K.switch_pending = true;
    }
}

// Ticks that arrived while the scheduler was suspended, processed by the task
// that resumes it (as FreeRTOS does in xTaskResumeAll).
void process_pended_ticks() {
    if (!K.pended_ticks || K.suspended) return;
    K.ticks_due += K.pended_ticks;
    K.pended_ticks = 0;
    tick_handler();
}

// ---- task host threads ---------------------------------------------------------
void task_thread_create(Tcb* tcb) {
    tcb->host = spawn_thread(tcb);
}

static void remove_from_lists(Tcb* t) {
    list_remove(&t->state_item);
    list_remove(&t->event_item);
}

// Deletes a task. A task deleting itself leaves through pthread_exit and hands
// the baton on while unwinding; another task's thread is killed and joined.
void task_delete(Tcb* t) {
    remove_from_lists(t);
    t->state = TaskState::Deleted;
    t->magic = kDeadMagic;
    HostThread* h = t->host;
    t->host = nullptr;
    if (t == K.current) {
        // Still counted until the idle task has cleaned it up (reap_zombies).
        Tcb* next = pick_next();
        trace_add('S', t->name, next ? next->name : "?", 0);
        K.current = next;
        load_regs(next);
        exit_thread_handing_to(next->host);
    }
    K.num_tasks--;
    kill_and_join(h);
}

void scheduler_start_now() {
    K.scheduler_running = true;
    K.tick = 0;
    K.tick_base_ns = K.now.load(std::memory_order_relaxed);
    K.next_tick_ns = K.tick_base_ns + kTickNs;
    K.switch_pending = false;
    // As in FreeRTOS, the first task is the one chosen while tasks were
    // created, without moving any round-robin index.
    Tcb* first = K.start_task;
    if (!first || first->magic != kTaskMagic || first->state != TaskState::Ready) first = pick_next();
    // The entry thread stays parked for good; its registers are not kept.
    K.current = first;
    load_regs(first);
    trace_add('S', "main", first->name, 0);
    hand_baton_to(first->host);
    // Only a kill wakes the entry thread again.
    stop_machine(VcpuStopHalt, "vcpu: entry thread woke up");
}

struct ResetAtLoad {
    ResetAtLoad() {
        for (auto& l : K.ready) list_init(&l);
        list_init(&K.delayed);
    }
} g_reset_at_load;

}  // namespace vk
