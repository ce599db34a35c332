// Threads: kernel tasks wrapped with a name, an application id, a state
// machine, a signal callback and standard output. Finished threads are
// deleted by the scrubber on the "Init" thread.
#pragma once

#include <mivo/core/base.h>
#include <mivo/core/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

// Numbered Stopped 0, Stopping 1, Starting 2, Running 3; mivo_thread_get_state returns one of
// these.
typedef enum {
    MivoThreadStateStopped = 0,
    MivoThreadStateStopping = 1,
    MivoThreadStateStarting = 2,
    MivoThreadStateRunning = 3,
} MivoThreadState;

// Values lie in 0 to 31. Lowest through Highest are the consecutive 14 to 18, Init sits at 4, and
// Isr sits at the top, 31.
typedef enum {
    MivoThreadPriorityIdle = 0,
    MivoThreadPriorityInit = 4,
    MivoThreadPriorityLowest = 14,
    MivoThreadPriorityLow = 15,
    MivoThreadPriorityNormal = 16,
    MivoThreadPriorityHigh = 17,
    MivoThreadPriorityHighest = 18,
    MivoThreadPriorityIsr = 31,
} MivoThreadPriority;

// 0x3FFFC is 262140 bytes, that is, 65535 four-byte words.
#define MIVO_THREAD_STACK_SIZE_MAX 0x3FFFCU

typedef struct MivoThread MivoThread;
typedef void* MivoThreadId;

// The int32_t result has the same type as the value returned by mivo_thread_get_return_code.
typedef int32_t (*MivoThreadCallback)(void* context);
typedef void (*MivoThreadStateCallback)(MivoThread* thread, MivoThreadState state, void* context);
typedef bool (*MivoThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*MivoThreadStdoutWriteCallback)(const char* data, size_t size, void* context);

void mivo_thread_init(void);

MivoThread* mivo_thread_alloc(void);
MivoThread* mivo_thread_alloc_ex(const char* name, uint32_t stack_size, MivoThreadCallback callback, void* context);
// Service threads are the ones mivo_thread_is_service reports true for. memmgr.h names service
// threads among the users of memmgr_alloc_from_pool memory, which is never given back.
MivoThread* mivo_thread_alloc_service(const char* name, uint32_t stack_size, MivoThreadCallback callback,
                                      void* context);
void mivo_thread_free(MivoThread* thread);

void mivo_thread_set_name(MivoThread* thread, const char* name);
void mivo_thread_set_appid(MivoThread* thread, const char* appid);
// Takes size_t while the alloc functions take uint32_t; MIVO_THREAD_STACK_SIZE_MAX is the largest
// value named for it.
void mivo_thread_set_stack_size(MivoThread* thread, size_t stack_size);
void mivo_thread_set_callback(MivoThread* thread, MivoThreadCallback callback);
void mivo_thread_set_context(MivoThread* thread, void* context);
void mivo_thread_set_priority(MivoThread* thread, MivoThreadPriority priority);
// Has no thread argument, so it applies to the calling thread, unlike mivo_thread_set_priority.
void mivo_thread_set_current_priority(MivoThreadPriority priority);
void mivo_thread_set_state_callback(MivoThread* thread, MivoThreadStateCallback callback);
void mivo_thread_set_state_context(MivoThread* thread, void* context);
void mivo_thread_set_signal_callback(MivoThread* thread, MivoThreadSignalCallback callback, void* context);
void mivo_thread_set_stdout_callback(MivoThread* thread, MivoThreadStdoutWriteCallback callback, void* context);

MivoThreadSignalCallback mivo_thread_get_signal_callback(const MivoThread* thread);
void* mivo_thread_get_signal_context(const MivoThread* thread);
// Delivers a signal to the thread's signal callback; false when nobody handled it.
bool mivo_thread_signal(const MivoThread* thread, uint32_t signal, void* arg);
MivoThreadState mivo_thread_get_state(MivoThread* thread);
MivoThreadId mivo_thread_get_id(MivoThread* thread);
int32_t mivo_thread_get_return_code(MivoThread* thread);
// Name and appid lookups take a MivoThreadId, so pass mivo_thread_get_id(thread) or
// mivo_thread_get_current_id(), not the MivoThread pointer.
const char* mivo_thread_get_name(MivoThreadId thread_id);
const char* mivo_thread_get_appid(MivoThreadId thread_id);
size_t mivo_thread_get_heap_size(MivoThread* thread);
bool mivo_thread_is_service(const MivoThread* thread);

MivoThreadId mivo_thread_get_current_id(void);
MivoThread* mivo_thread_get_current(void);

void mivo_thread_start(MivoThread* thread);
bool mivo_thread_join(MivoThread* thread);
void mivo_thread_yield(void);

// Only set names a target thread; clear, get and wait take no id and so act on the caller's own
// flags. Options and timeout follow MivoFlag and MivoWait from base.h, and a returned word with
// bit 31 set is an error.
uint32_t mivo_thread_flags_set(MivoThreadId thread_id, uint32_t flags);
uint32_t mivo_thread_flags_clear(uint32_t flags);
uint32_t mivo_thread_flags_get(void);
uint32_t mivo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

// The kernel task entry of every thread.
void mivo_thread_body(void* context);
// Runs the scrubber forever (the "Init" thread's background job).
void mivo_thread_scrub(void) __attribute__((noreturn));

size_t __mivo_thread_stdout_write(MivoThread* thread, const char* data, size_t size);
void __mivo_thread_stdout_flush(MivoThread* thread);

#ifdef __cplusplus
}
#endif
