// Weak defaults for the application hooks, so that kernel tests and tools link
// without firmware. The firmware's own definitions replace them.
#include <cstdio>
#include <cstdlib>

#include "FreeRTOS.h"

extern "C" {

__attribute__((weak)) void vAssertCalled(const char* file, int line) {
    std::fprintf(stderr, "FreeRTOS Assert at %s:%d\n", file, line);
    std::abort();
}

__attribute__((weak)) void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                                         configSTACK_DEPTH_TYPE* depth) {
    static StaticTask_t idle_tcb;
    static StackType_t idle_stack[configMINIMAL_STACK_SIZE];
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *depth = configMINIMAL_STACK_SIZE;
}

__attribute__((weak)) void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                                          configSTACK_DEPTH_TYPE* depth) {
    static StaticTask_t timer_tcb;
    static StackType_t timer_stack[configTIMER_TASK_STACK_DEPTH];
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *depth = configTIMER_TASK_STACK_DEPTH;
}

// The firmware's configuration sends the switched-in trace point here
// (FreeRTOSConfig.h); programs that run the kernel without the firmware get
// this empty default.
__attribute__((weak)) void vPortTaskSwitchedIn(void* stack_start) {
    (void)stack_start;
}

}  // extern "C"
