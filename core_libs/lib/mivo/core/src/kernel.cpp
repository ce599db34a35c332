#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/kernel.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <stm32u5xx.h>
#include <task.h>

extern "C" {

bool mivo_kernel_is_irq(void) {
    return __get_IPSR() != 0U;
}

bool mivo_kernel_is_irq_or_masked(void) {
    if (__get_IPSR() != 0U) return true;
    // Before the scheduler starts interrupts are masked as a matter of
    // course; that is not interrupt context.
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && __get_PRIMASK() != 0U;
}

bool mivo_kernel_is_running(void) {
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

uint32_t mivo_get_tick(void) {
    if (mivo_kernel_is_irq_or_masked()) {
        return (uint32_t)xTaskGetTickCountFromISR();
    }
    return (uint32_t)xTaskGetTickCount();
}

uint32_t mivo_ms_to_ticks(uint32_t milliseconds) {
    return milliseconds;
}

void mivo_delay_tick(uint32_t ticks) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    mivo_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
    if (ticks == 0U) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

void mivo_delay_ms(uint32_t milliseconds) {
    if (!mivo_kernel_is_irq_or_masked() && mivo_kernel_is_running()) {
        // One more tick than asked: the current tick is already partly gone.
        if (milliseconds > 0U && milliseconds < UINT32_MAX - 2U) {
            milliseconds += 1U;
        }
        mivo_delay_tick(milliseconds);
    } else {
        for (uint32_t i = 0; i < milliseconds; i++) {
            mivo_hal_cortex_delay_us(1000U);
        }
    }
}

void mivo_delay_us(uint32_t microseconds) {
    mivo_hal_cortex_delay_us(microseconds);
}

}  // extern "C"
