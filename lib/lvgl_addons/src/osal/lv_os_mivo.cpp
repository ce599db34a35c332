// The graphics library's operating-system layer over the core runtime:
// threads are runtime threads, mutexes are normal (not recursive) runtime
// mutexes, and a thread sync is a pending bit plus thread flag 1 of the one
// waiting thread.
//
// The library's global lock is one of these mutexes, so it is not
// recursive: a thread that holds it must not take it again.
#include <lvgl.h>
#include <mivo/core.h>

#include <stdlib.h>

// Thread flag bit that lv_thread_sync_signal sets on the waiting thread and lv_thread_sync_wait
// blocks on.
#define LV_OSAL_SYNC_FLAG 1u

namespace {

// Heap record handed to the runtime thread as its one context pointer, because the runtime entry
// takes a single argument and returns int32_t.
struct LvThreadBody {
    void (*callback)(void*);
    void* user_data;
};

// Runtime thread entry: unpacks the body record, runs the library's callback and then returns 0.
int32_t lv_thread_body(void* context) {
    const LvThreadBody* body = static_cast<const LvThreadBody*>(context);
    body->callback(body->user_data);
    return 0;
}

// Maps each of the library's five levels to one runtime priority, with MID mapped to Normal. Any
// value outside the enum falls through to Highest.
MivoThreadPriority lv_thread_priority(lv_thread_prio_t priority) {
    switch (priority) {
    case LV_THREAD_PRIO_LOWEST:
        return MivoThreadPriorityLowest;
    case LV_THREAD_PRIO_LOW:
        return MivoThreadPriorityLow;
    case LV_THREAD_PRIO_MID:
        return MivoThreadPriorityNormal;
    case LV_THREAD_PRIO_HIGH:
        return MivoThreadPriorityHigh;
    case LV_THREAD_PRIO_HIGHEST:
    default:
        return MivoThreadPriorityHighest;
    }
}

}  // namespace

extern "C" {

// stack_size is narrowed to uint32_t. The priority is set before mivo_thread_start, so the body
// begins at the requested level.
lv_result_t lv_thread_init(lv_thread_t* thread, const char* name, lv_thread_prio_t prio, void (*callback)(void*),
                           size_t stack_size, void* user_data) {
    mivo_check(thread);
    mivo_check(callback);
    thread->callback = callback;
    thread->user_data = user_data;
    // The body record lives as long as the thread: threads are never deleted.
    LvThreadBody* body = static_cast<LvThreadBody*>(malloc(sizeof(LvThreadBody)));
    body->callback = callback;
    body->user_data = user_data;
    MivoThread* mivo_thread = mivo_thread_alloc_ex(name, (uint32_t)stack_size, lv_thread_body, body);
    mivo_thread_set_priority(mivo_thread, lv_thread_priority(prio));
    thread->handle = mivo_thread;
    mivo_thread_start(mivo_thread);
    return LV_RESULT_OK;
}

// Always crashes through mivo_crash. Because no thread is deleted, the body records from
// lv_thread_init are never freed.
lv_result_t lv_thread_delete(lv_thread_t* thread) {
    (void)thread;
    mivo_crash("MivoOsal: Cannot delete threads");
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    mivo_check(mutex);
    mutex->handle = mivo_mutex_alloc(MivoMutexTypeNormal);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    mivo_check(mutex);
    // Blocks with no timeout. Any status other than Ok becomes LV_RESULT_INVALID.
    return mivo_mutex_acquire(static_cast<MivoMutex*>(mutex->handle), MivoWaitForever) == MivoStatusOk
               ? LV_RESULT_OK
               : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_lock_isr(lv_mutex_t* mutex) {
    mivo_check(mutex);
    // Zero timeout: returns LV_RESULT_INVALID at once when the mutex is held, and never blocks.
    return mivo_mutex_acquire(static_cast<MivoMutex*>(mutex->handle), 0) == MivoStatusOk ? LV_RESULT_OK
                                                                                           : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    mivo_check(mutex);
    return mivo_mutex_release(static_cast<MivoMutex*>(mutex->handle)) == MivoStatusOk ? LV_RESULT_OK
                                                                                       : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    mivo_check(mutex);
    mivo_mutex_free(static_cast<MivoMutex*>(mutex->handle));
    // The handle is cleared so the lv_mutex_t no longer refers to the freed mutex.
    mutex->handle = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    mivo_check(sync);
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    mivo_check(sync);
    bool pending;
    {
        // Reading and clearing pending and registering this thread as waiter happen in one
        // critical section. Without that, a signal from another thread could fall between the
        // check and the registration, and the wait would block forever.
        MIVO_CRITICAL_ENTER();
        pending = sync->sync_pending;
        sync->sync_pending = false;
        if (!pending) sync->sync_thread = mivo_thread_get_current_id();
        MIVO_CRITICAL_EXIT();
    }
    if (pending) return LV_RESULT_OK;
    // A failed flag wait returns a value with MivoFlagError set, which becomes LV_RESULT_INVALID.
    uint32_t flags = mivo_thread_flags_wait(LV_OSAL_SYNC_FLAG, MivoFlagWaitAny, MivoWaitForever);
    return (flags & MivoFlagError) ? LV_RESULT_INVALID : LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    mivo_check(sync);
    MivoThreadId waiter;
    {
        // Takes and clears the waiter in one step. With no waiter the signal is kept as pending
        // for the next wait, and two signals with no waiter collapse into one pending bit.
        MIVO_CRITICAL_ENTER();
        waiter = sync->sync_thread;
        sync->sync_thread = nullptr;
        if (!waiter) sync->sync_pending = true;
        MIVO_CRITICAL_EXIT();
    }
    // The flag is set after the waiter was cleared, so a second signal before the waiter wakes
    // sets pending instead, and the next wait returns at once.
    if (waiter) mivo_thread_flags_set(waiter, LV_OSAL_SYNC_FLAG);
    return LV_RESULT_OK;
}

// Shares the thread-context path: a critical section and a flag set.
lv_result_t lv_thread_sync_signal_isr(lv_thread_sync_t* sync) {
    return lv_thread_sync_signal(sync);
}

// lv_thread_sync_init allocates nothing, so there is nothing to free.
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    mivo_check(sync);
    return LV_RESULT_OK;
}

// The library allocates from the runtime's heap.
void* lv_malloc_core(size_t size) {
    return malloc(size);
}

void* lv_realloc_core(void* pointer, size_t new_size) {
    return realloc(pointer, new_size);
}

void lv_free_core(void* pointer) {
    free(pointer);
}

}  // extern "C"
