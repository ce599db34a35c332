/*
 * Brings up the core runtime before the scheduler and then hands control to FreeRTOS. mivo_init
 * must run first, from thread context with interrupts unmasked, and initialises the thread, log
 * and record pieces in that order; mivo_run then starts the scheduler. The two kernel hooks take
 * their control blocks and stacks from the memory pool.
 */
#include <FreeRTOS.h>
#include <mivo/core.h>
#include <task.h>

extern "C" {

void mivo_init(void) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
    mivo_thread_init();
    mivo_log_init();
    mivo_record_init();
}

void mivo_run(void) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
    vTaskStartScheduler();
}

void mivo_background(void) {
    mivo_thread_scrub();
}

// Kernel task memory comes from the pool: 512 bytes of stack for the idle
// task, 1024 for the timer-service task.
void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, configSTACK_DEPTH_TYPE* stack_size) {
    *tcb = (StaticTask_t*)memmgr_alloc_from_pool(sizeof(StaticTask_t));
    *stack = (StackType_t*)memmgr_alloc_from_pool(512);
    *stack_size = 512 / sizeof(StackType_t);
}

// The size is given in stack words, not bytes: 1024 bytes with 4-byte StackType_t gives 256.
void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, configSTACK_DEPTH_TYPE* stack_size) {
    *tcb = (StaticTask_t*)memmgr_alloc_from_pool(sizeof(StaticTask_t));
    *stack = (StackType_t*)memmgr_alloc_from_pool(1024);
    *stack_size = 1024 / sizeof(StackType_t);
}

}  // extern "C"
