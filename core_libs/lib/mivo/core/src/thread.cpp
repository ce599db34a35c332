// Threads over kernel tasks. The task control block lives first inside the
// thread object, so the task handle and the thread pointer are one address;
// slot 1 of the task's thread-local storage points back at the thread.
#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/log.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/memmgr_heap.h>
#include <mivo/core/message_queue.h>
#include <mivo/core/mivo_string.h>
#include <mivo/core/thread.h>
#include <mivo_hal/mivo_hal_memory.h>
#include <string.h>
#include <task.h>

// Log tag for the heap balance report at thread end.
#define TAG "MivoThread"

namespace {
// Thread-local storage slot that holds the owning MivoThread pointer.
constexpr BaseType_t kThreadSlot = 1;
// Task notification index that carries the thread flags, kept apart from the default index 0.
constexpr UBaseType_t kFlagsIndex = 1;

// Per-thread output sink: write_callback when set, the log transport otherwise; buffer holds text
// that is waiting for a flush.
struct MivoThreadStdout {
    MivoThreadStdoutWriteCallback write_callback;
    MivoString* buffer;
    void* context;
};

// Per-thread input state; this code allocates and frees only its buffer.
struct MivoThreadStdin {
    void* read_callback;
    MivoString* unread_buffer;
    void* context;
};
}  // namespace

// StaticTask_t must stay first: the handle the kernel returns is the container's address, which
// start checks against the thread pointer, and scrub casts the pointer back to a handle.
struct MivoThread {
    StaticTask_t container;
    StackType_t* stack_buffer;
    // Written by the thread's own task and by the scrub task and polled by join, hence volatile.
    volatile MivoThreadState state;
    // Callback result, readable only once the thread is Stopped.
    int32_t ret;
    MivoThreadCallback callback;
    void* context;
    MivoThreadStateCallback state_callback;
    void* state_context;
    MivoThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;
    char* appid;
    uint8_t priority;
    size_t stack_size;
    // Heap bytes still owned by the thread at exit, filled in only when heap tracing is on.
    size_t heap_size;
    MivoThreadStdout output;
    MivoThreadStdin input;
    // Service threads use pool memory, must never return, and cannot be freed, joined or given a
    // new stack.
    bool is_service;
    bool heap_trace_enabled;
};

namespace {

// Finished threads post themselves here and then suspend; mivo_thread_scrub deletes their tasks
// and marks them Stopped. It holds up to 8 pointers.
MivoMessageQueue* scrub_queue = nullptr;

// Stores the state first and then runs the callback, so the callback sees the new state; it runs
// on whichever task made the change.
void set_state(MivoThread* thread, MivoThreadState state) {
    thread->state = state;
    if (thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

char* copy_text(const char* text) {
    return text ? mivo_fw_strdup(text) : nullptr;
}

// Before the scheduler starts there is no current thread, so the appid is "driver"; afterwards it
// is inherited from the creating thread, or set to "unknown". Heap tracing follows the HAL mode:
// all threads, only threads whose parent traces (tree), or none.
void common_init(MivoThread* thread) {
    thread->output.buffer = mivo_string_alloc();
    thread->input.unread_buffer = mivo_string_alloc();

    MivoThread* parent = nullptr;
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        mivo_thread_set_appid(thread, "driver");
    } else {
        parent = mivo_thread_get_current();
        mivo_thread_set_appid(thread, (parent && parent->appid) ? parent->appid : "unknown");
    }
    thread->priority = MivoThreadPriorityNormal;

    switch (mivo_hal_memory_get_heap_track_mode()) {
    case MivoHalMemoryHeapTrackModeAll:
        thread->heap_trace_enabled = true;
        break;
    case MivoHalMemoryHeapTrackModeTree:
        thread->heap_trace_enabled = parent ? parent->heap_trace_enabled : false;
        break;
    default:
        thread->heap_trace_enabled = false;
        break;
    }
}

}  // namespace

extern "C" {

// Must run before any thread ends, since thread bodies post to this queue.
void mivo_thread_init(void) {
    scrub_queue = mivo_message_queue_alloc(8, sizeof(MivoThread*));
}

MivoThread* mivo_thread_alloc(void) {
    MivoThread* thread = (MivoThread*)pvPortMalloc(sizeof(MivoThread));
    common_init(thread);
    return thread;
}

MivoThread* mivo_thread_alloc_ex(const char* name, uint32_t stack_size, MivoThreadCallback callback, void* context) {
    MivoThread* thread = mivo_thread_alloc();
    mivo_thread_set_name(thread, name);
    mivo_thread_set_stack_size(thread, stack_size);
    mivo_thread_set_callback(thread, callback);
    mivo_thread_set_context(thread, context);
    return thread;
}

MivoThread* mivo_thread_alloc_service(const char* name, uint32_t stack_size, MivoThreadCallback callback,
                                      void* context) {
    mivo_check(stack_size > 0 && stack_size <= MIVO_THREAD_STACK_SIZE_MAX && stack_size % 4 == 0);
    // Service threads take both the object and the stack from the memory pool rather than the
    // heap, which is why free and set_stack_size refuse them.
    MivoThread* thread = (MivoThread*)memmgr_alloc_from_pool(sizeof(MivoThread));
    common_init(thread);
    thread->stack_buffer = (StackType_t*)memmgr_alloc_from_pool(stack_size);
    thread->stack_size = stack_size;
    thread->is_service = true;
    mivo_thread_set_name(thread, name);
    mivo_thread_set_callback(thread, callback);
    mivo_thread_set_context(thread, context);
    return thread;
}

void mivo_thread_free(MivoThread* thread) {
    mivo_check(thread);
    mivo_check(!thread->is_service);
    mivo_check(thread->state == MivoThreadStateStopped);
    vPortFree(thread->name);
    vPortFree(thread->appid);
    vPortFree(thread->stack_buffer);
    mivo_string_free(thread->output.buffer);
    mivo_string_free(thread->input.unread_buffer);
    vPortFree(thread);
}

void mivo_thread_set_name(MivoThread* thread, const char* name) {
    mivo_check(thread);
    mivo_check(thread->state == MivoThreadStateStopped);
    vPortFree(thread->name);
    thread->name = copy_text(name);
}

void mivo_thread_set_appid(MivoThread* thread, const char* appid) {
    mivo_check(thread);
    mivo_check(thread->state == MivoThreadStateStopped);
    // Copies before freeing the old text, so passing the thread's own appid back in still works.
    char* copy = copy_text(appid);
    vPortFree(thread->appid);
    thread->appid = copy;
}

void mivo_thread_set_stack_size(MivoThread* thread, size_t stack_size) {
    mivo_check(thread);
    mivo_check(thread->state == MivoThreadStateStopped);
    mivo_check(stack_size > 0);
    mivo_check(stack_size <= MIVO_THREAD_STACK_SIZE_MAX);
    // Sizes are in bytes; start divides by sizeof(StackType_t) to get words, so 4096 bytes gives
    // 1024 words when entries are 4 bytes.
    mivo_check(stack_size % 4 == 0);
    mivo_check(!thread->is_service);
    vPortFree(thread->stack_buffer);
    thread->stack_buffer = (StackType_t*)pvPortMalloc(stack_size);
    thread->stack_size = stack_size;
}

void mivo_thread_set_callback(MivoThread* thread, MivoThreadCallback callback) {
    mivo_check(thread);
    mivo_check(thread->state == MivoThreadStateStopped);
    thread->callback = callback;
}

void mivo_thread_set_context(MivoThread* thread, void* context) {
    mivo_check(thread);
    mivo_check(thread->state == MivoThreadStateStopped);
    thread->context = context;
}

void mivo_thread_set_priority(MivoThread* thread, MivoThreadPriority priority) {
    mivo_check(thread);
    mivo_check(thread->state == MivoThreadStateStopped);
    // Priorities range up to MivoThreadPriorityIsr.
    mivo_check((uint32_t)priority <= MivoThreadPriorityIsr);
    thread->priority = (uint8_t)priority;
}

void mivo_thread_set_current_priority(MivoThreadPriority priority) {
    mivo_check((uint32_t)priority <= MivoThreadPriorityIsr);
    // A null handle means the calling task.
    vTaskPrioritySet(nullptr, (UBaseType_t)priority);
}

void mivo_thread_set_state_callback(MivoThread* thread, MivoThreadStateCallback callback) {
    mivo_check(thread);
    mivo_check(thread->state == MivoThreadStateStopped);
    thread->state_callback = callback;
}

void mivo_thread_set_state_context(MivoThread* thread, void* context) {
    mivo_check(thread);
    mivo_check(thread->state == MivoThreadStateStopped);
    thread->state_context = context;
}

void mivo_thread_set_signal_callback(MivoThread* thread, MivoThreadSignalCallback callback, void* context) {
    mivo_check(thread);
    // The thread itself may also change its signal handler while it runs.
    mivo_check(thread->state == MivoThreadStateStopped || thread == mivo_thread_get_current());
    thread->signal_callback = callback;
    thread->signal_context = context;
}

void mivo_thread_set_stdout_callback(MivoThread* thread, MivoThreadStdoutWriteCallback callback, void* context) {
    mivo_check(thread);
    // Pending buffered output goes to the old sink before the sink changes.
    __mivo_thread_stdout_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

MivoThreadSignalCallback mivo_thread_get_signal_callback(const MivoThread* thread) {
    mivo_check(thread);
    return thread->signal_callback;
}

void* mivo_thread_get_signal_context(const MivoThread* thread) {
    mivo_check(thread);
    return thread->signal_context;
}

bool mivo_thread_signal(const MivoThread* thread, uint32_t signal, void* arg) {
    mivo_check(thread);
    // Returns false when no handler is set, otherwise the handler's own answer.
    return thread->signal_callback ? thread->signal_callback(signal, arg, thread->signal_context) : false;
}

MivoThreadState mivo_thread_get_state(MivoThread* thread) {
    mivo_check(thread);
    return thread->state;
}

MivoThreadId mivo_thread_get_id(MivoThread* thread) {
    mivo_check(thread);
    // The thread pointer doubles as its id because the task handle has the same address.
    return thread;
}

int32_t mivo_thread_get_return_code(MivoThread* thread) {
    mivo_check(thread);
    mivo_check(thread->state == MivoThreadStateStopped);
    return thread->ret;
}

size_t mivo_thread_get_heap_size(MivoThread* thread) {
    mivo_check(thread);
    return thread->heap_size;
}

bool mivo_thread_is_service(const MivoThread* thread) {
    mivo_check(thread);
    return thread->is_service;
}

MivoThreadId mivo_thread_get_current_id(void) {
    return (MivoThreadId)xTaskGetCurrentTaskHandle();
}

MivoThread* mivo_thread_get_current(void) {
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return nullptr;
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    // Tasks not started through this code have nothing in the slot, so they yield null.
    return task ? (MivoThread*)pvTaskGetThreadLocalStoragePointer(task, kThreadSlot) : nullptr;
}

const char* mivo_thread_get_name(MivoThreadId thread_id) {
    if (thread_id == nullptr) return nullptr;
    MivoThread* thread = (MivoThread*)pvTaskGetThreadLocalStoragePointer((TaskHandle_t)thread_id, kThreadSlot);
    if (thread) return thread->name;
    // Tasks without a MivoThread fall back to the kernel task name.
    return pcTaskGetName((TaskHandle_t)thread_id);
}

const char* mivo_thread_get_appid(MivoThreadId thread_id) {
    // Interrupts, null ids and tasks without a MivoThread or appid all report as "system".
    if (mivo_kernel_is_irq() || thread_id == nullptr) return "system";
    MivoThread* thread = (MivoThread*)pvTaskGetThreadLocalStoragePointer((TaskHandle_t)thread_id, kThreadSlot);
    if (thread == nullptr || thread->appid == nullptr) return "system";
    return thread->appid;
}

void mivo_thread_start(MivoThread* thread) {
    mivo_check(thread);
    mivo_check(thread->callback);
    mivo_check(thread->state == MivoThreadStateStopped);
    mivo_check(thread->stack_size > 0);
    // The state becomes Starting before the task exists, because the new task may run at once and
    // checks for Starting.
    set_state(thread, MivoThreadStateStarting);
    TaskHandle_t task = xTaskCreateStatic(mivo_thread_body, thread->name ? thread->name : "",
                                          (uint32_t)(thread->stack_size / sizeof(StackType_t)), thread,
                                          thread->priority, thread->stack_buffer, &thread->container);
    // The kernel places its control block in container, so the returned handle must equal the
    // thread pointer.
    mivo_check(task == (TaskHandle_t)thread);
}

void mivo_thread_body(void* context) {
    MivoThread* thread = (MivoThread*)context;
    mivo_check(thread);
    // The slot must be empty: a fresh task, never one still carrying another thread.
    mivo_check(pvTaskGetThreadLocalStoragePointer(nullptr, kThreadSlot) == nullptr);
    vTaskSetThreadLocalStoragePointer(nullptr, kThreadSlot, thread);

    mivo_check(thread->state == MivoThreadStateStarting);
    set_state(thread, MivoThreadStateRunning);

    if (thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(thread);

    // The user callback runs here; its result is kept for mivo_thread_get_return_code.
    thread->ret = thread->callback(thread->context);

    if (thread->is_service) mivo_crash("Service threads MUST NOT return");

    if (thread->heap_trace_enabled) {
        // Let the thread's last frees (deferred ones included) settle first.
        mivo_delay_ms(33);
        thread->heap_size = memmgr_heap_get_thread_memory(thread);
        // A non-zero balance means memory allocated by the thread was not freed, and it is logged
        // as an error.
        mivo_log_print_format(thread->heap_size ? MivoLogLevelError : MivoLogLevelInfo, TAG,
                              "%s allocation balance: %zu", thread->name ? thread->name : "Thread",
                              thread->heap_size);
        memmgr_heap_disable_thread_trace(thread);
    }

    mivo_check(thread->state == MivoThreadStateRunning);
    __mivo_thread_stdout_flush(thread);
    // Stopping, not Stopped: the task still exists until scrub deletes it, so join keeps waiting.
    set_state(thread, MivoThreadStateStopping);

    mivo_check(mivo_message_queue_put(scrub_queue, &thread, MivoWaitForever) == MivoStatusOk);
    // Stays suspended until the scrub task deletes it; it must never resume.
    vTaskSuspend(nullptr);
    mivo_crash("You are doing it wrong");
}

void mivo_thread_scrub(void) {
    for (;;) {
        MivoThread* thread = nullptr;
        // Runs forever on its own task and deletes finished threads in the order they arrive.
        mivo_check(mivo_message_queue_get(scrub_queue, &thread, MivoWaitForever) == MivoStatusOk);
        TaskHandle_t task = (TaskHandle_t)thread;
        // The slot is read and cleared while the task still exists.
        mivo_check(pvTaskGetThreadLocalStoragePointer(task, kThreadSlot) == thread);
        vTaskSetThreadLocalStoragePointer(task, kThreadSlot, nullptr);
        vTaskDelete(task);
        // Stopped is set only after deletion, so free and join see a thread whose task and stack
        // are no longer in use.
        set_state(thread, MivoThreadStateStopped);
    }
}

bool mivo_thread_join(MivoThread* thread) {
    mivo_check(thread);
    mivo_check(!thread->is_service);
    mivo_check(thread != mivo_thread_get_current());
    // Polls every 2 ticks instead of blocking on an object, and returns true in every case.
    while (thread->state != MivoThreadStateStopped) {
        mivo_delay_tick(2);
    }
    return true;
}

void mivo_thread_yield(void) {
    mivo_check(!mivo_kernel_is_irq());
    taskYIELD();
}

uint32_t mivo_thread_flags_set(MivoThreadId thread_id, uint32_t flags) {
    // Flags carrying the error bit are refused, because return values with that bit set are error
    // codes.
    if (thread_id == nullptr || (flags & MivoFlagError)) return MivoFlagErrorParameter;
    TaskHandle_t task = (TaskHandle_t)thread_id;
    uint32_t result = 0;
    // Sets the bits with eSetBits, then a no-action notify reads the updated value back as the
    // result; interrupts and masked code use the ISR variants.
    if (mivo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        (void)xTaskNotifyIndexedFromISR(task, kFlagsIndex, flags, eSetBits, &woken);
        (void)xTaskNotifyAndQueryIndexedFromISR(task, kFlagsIndex, 0, eNoAction, &result, nullptr);
        portYIELD_FROM_ISR(woken);
    } else {
        (void)xTaskNotifyIndexed(task, kFlagsIndex, flags, eSetBits);
        (void)xTaskNotifyAndQueryIndexed(task, kFlagsIndex, 0, eNoAction, &result);
    }
    return result;
}

uint32_t mivo_thread_flags_clear(uint32_t flags) {
    if (mivo_kernel_is_irq()) return MivoFlagErrorISR;
    if (flags & MivoFlagError) return MivoFlagErrorParameter;
    // Returns the flag value as it was before the bits were cleared.
    return ulTaskNotifyValueClearIndexed(nullptr, kFlagsIndex, flags);
}

uint32_t mivo_thread_flags_get(void) {
    if (mivo_kernel_is_irq()) return MivoFlagErrorISR;
    // Clearing no bits is a plain read of the current flags.
    return ulTaskNotifyValueClearIndexed(nullptr, kFlagsIndex, 0);
}

uint32_t mivo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if (mivo_kernel_is_irq()) return MivoFlagErrorISR;
    if (flags & MivoFlagError) return MivoFlagErrorParameter;
    // Unless NoClear is given, the waited-for bits are cleared when the wait succeeds.
    const uint32_t clear = (options & MivoFlagNoClear) ? 0U : flags;
    const bool all = (options & MivoFlagWaitAll) != 0U;
    // Flags kept by an earlier wait with NoClear are no longer a pending
    // notification, but they are set: they satisfy the wait at once.
    const uint32_t current = ulTaskNotifyValueClearIndexed(nullptr, kFlagsIndex, 0);
    // Any mode needs one requested bit and All mode needs every one; flags 0b0110 with current
    // 0b0100 passes Any but not All.
    if (all ? ((current & flags) == flags) : ((current & flags) != 0U)) {
        if (clear) (void)ulTaskNotifyValueClearIndexed(nullptr, kFlagsIndex, clear);
        return current;
    }
    // Otherwise the code blocks in a loop, gathering bits over several notifications until the
    // condition holds, and cuts the remaining time by the ticks already used.
    uint32_t collected = 0;
    uint32_t remaining = timeout;
    const uint32_t start = mivo_get_tick();
    for (;;) {
        uint32_t value = 0;
        // Returns on each notification; value is the notification value at that moment.
        if (xTaskNotifyWaitIndexed(kFlagsIndex, 0, clear, &value, remaining) != pdPASS) {
            return timeout == 0U ? MivoFlagErrorResource : MivoFlagErrorTimeout;
        }
        collected &= flags;
        collected |= value;
        if (all ? ((collected & flags) == flags) : ((collected & flags) != 0U)) return collected;
        if (timeout == 0U) return MivoFlagErrorResource;
        if (timeout != MivoWaitForever) {
            const uint32_t elapsed = mivo_get_tick() - start;
            // With timeout 100 started at tick 1000, tick 1060 leaves 40; once elapsed reaches the
            // timeout a zero wait remains, and one more miss returns a timeout.
            remaining = elapsed < timeout ? timeout - elapsed : 0U;
        }
    }
}

// Always reports the whole size as written.
size_t __mivo_thread_stdout_write(MivoThread* thread, const char* data, size_t size) {
    mivo_check(thread);
    if (thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        mivo_log_tx((const uint8_t*)data, size);
    }
    return size;
}

void __mivo_thread_stdout_flush(MivoThread* thread) {
    mivo_check(thread);
    MivoString* buffer = thread->output.buffer;
    // Only a non-empty buffer is written out, and it is emptied afterwards.
    if (buffer && !mivo_string_empty(buffer)) {
        __mivo_thread_stdout_write(thread, mivo_string_get_cstr(buffer), mivo_string_size(buffer));
        mivo_string_reset(buffer);
    }
}

}  // extern "C"
