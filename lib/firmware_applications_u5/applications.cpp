// Starting the services and the startup hooks.
//
// Nothing here waits for a service to be ready: each thread is created and
// started and the loop moves on. Services find each other through the record
// registry, whose open waits for the record to appear, so the table order is
// only the order in which threads are created.
#include "applications.h"

#include <mivo/core.h>

#define TAG "SvcStartup"

extern "C" {

static int32_t startup_hook_thread_callback(void* context) {
    const VantrelInternalOnStartHook* hook = static_cast<const VantrelInternalOnStartHook*>(context);
    hook->callback();
    return 0;
}

static void startup_hook_thread_state_callback(MivoThread* thread, MivoThreadState state, void* context) {
    (void)context;
    mivo_assert(thread);
    // The scrubber reports Stopped once the kernel task is gone; the hook
    // thread is not needed after that.
    if (state == MivoThreadStateStopped) mivo_thread_free(thread);
}

void run_service(const VantrelInternalApplication* entry) {
    mivo_log_print_format(MivoLogLevelDebug, TAG, "Starting service %s", entry->name);
    MivoThread* thread =
        mivo_thread_alloc_service(entry->name, (uint32_t)entry->stack_size, entry->app, nullptr);
    mivo_thread_set_appid(thread, entry->appid);
    mivo_thread_start(thread);
}

void run_all_services(void) {
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Starting %d services", (int)VANTREL_SERVICES_COUNT);
    for (size_t i = 0; i < VANTREL_SERVICES_COUNT; ++i) run_service(&VANTREL_SERVICES[i]);
}

void run_startup_hook(const VantrelInternalOnStartHook* hook) {
    MivoThread* thread = mivo_thread_alloc_ex("Hook thread", (uint32_t)hook->stack_size,
                                              startup_hook_thread_callback, (void*)hook);
    mivo_thread_set_state_callback(thread, startup_hook_thread_state_callback);
    mivo_thread_start(thread);
}

void run_all_startup_hooks(void) {
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Running %d startup hooks", (int)VANTREL_ON_SYSTEM_START_COUNT);
    for (size_t i = 0; i < VANTREL_ON_SYSTEM_START_COUNT; ++i) run_startup_hook(&VANTREL_ON_SYSTEM_START[i]);
}

void vantrel_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}
}
