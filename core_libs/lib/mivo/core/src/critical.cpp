#include <FreeRTOS.h>
#include <mivo/core/critical.h>
#include <mivo/core/kernel.h>
#include <stm32u5xx.h>
#include <task.h>

extern "C" {

MivoCriticalToken __mivo_critical_enter(void) {
    MivoCriticalToken token = {};
    token.from_isr = mivo_kernel_is_irq_or_masked();
    token.kernel_running = xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
    if (token.from_isr) {
        token.isrm = (uint32_t)taskENTER_CRITICAL_FROM_ISR();
    } else if (token.kernel_running) {
        taskENTER_CRITICAL();
    } else {
        // Before the kernel: remember whether interrupts were already off, so
        // leaving the section does not switch them on behind the caller.
        token.isrm = __get_PRIMASK();
        __disable_irq();
    }
    return token;
}

void __mivo_critical_exit(MivoCriticalToken info) {
    if (info.from_isr) {
        taskEXIT_CRITICAL_FROM_ISR((UBaseType_t)info.isrm);
    } else if (info.kernel_running) {
        taskEXIT_CRITICAL();
    } else if (info.isrm == 0U) {
        __enable_irq();
    }
}

}  // extern "C"
