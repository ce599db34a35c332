// The crash report and the halt.
//
// The report is written piece by piece through the raw log output with
// interrupts masked: it never takes a lock and never allocates, so it works
// from any context, including the allocator and the logger themselves.
#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/log.h>
#include <mivo/core/memmgr.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <stm32u5xx.h>
#include <task.h>

extern "C" {

const char* volatile __mivo_check_message = nullptr;
volatile uintptr_t __mivo_check_registers[13] = {};

[[noreturn]] void __mivo_crash_report(const uintptr_t* registers, const char* reason);

}  // extern "C"


namespace {

void crash_puts(const char* text) {
    mivo_log_puts(text);
}

void crash_puthex(uintptr_t value) {
    char buffer[2 * sizeof(uintptr_t) + 1];
    size_t position = sizeof(buffer) - 1;
    buffer[position] = '\0';
    do {
        buffer[--position] = "0123456789abcdef"[value & 0xFU];
        value >>= 4;
    } while (value != 0);
    crash_puts(&buffer[position]);
}

const char* reason_text(const char* reason) {
    if (reason == MIVO_CRASH_CODE_FATAL) return "Fatal Error";
    if (reason == MIVO_CRASH_CODE_ASSERT) return "mivo_assert failed";
    if (reason == MIVO_CRASH_CODE_CHECK) return "mivo_check failed";
    return reason;
}

bool task_exists() {
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && xTaskGetCurrentTaskHandle() != nullptr;
}

}  // namespace

extern "C" {

__attribute__((weak)) void mivo_crash_handler(void) {
    mivo_log_puts("No additional crash handler defined.\r\n");
}

void __mivo_crash_report(const uintptr_t* registers, const char* reason) {
    __disable_irq();
    __mivo_check_message = reason;
    for (size_t i = 0; i < 13; i++) {
        __mivo_check_registers[i] = registers[i];
    }

    const uint32_t exception = __get_IPSR();
    const bool isr = exception != 0;

    crash_puts("\r\n\033[0;31m[CRASH]");
    if (isr) {
        crash_puts("[ISR ");
        const char* name = mivo_hal_interrupt_get_name(exception);
        if (name) {
            crash_puts(name);
        } else {
            mivo_log_putu32(exception);
        }
        crash_puts("] ");
    } else if (task_exists()) {
        crash_puts("[");
        crash_puts(pcTaskGetName(nullptr));
        crash_puts("] ");
    } else {
        crash_puts("[main] ");
    }
    crash_puts(reason_text(reason));

    for (uint32_t i = 0; i < 12; i++) {
        crash_puts("\r\n\tr");
        mivo_log_putu32(i);
        crash_puts(" : ");
        crash_puthex(__mivo_check_registers[i]);
    }
    crash_puts("\r\n\tlr : ");
    crash_puthex(__mivo_check_registers[12]);

    // Outside a task (crash in main before the kernel) there is no task
    // stack to measure.
    if (!isr && task_exists()) {
        crash_puts("\r\n\tstack watermark: ");
        mivo_log_putu32((uint32_t)(uxTaskGetStackHighWaterMark(nullptr) * sizeof(StackType_t)));
    }
    crash_puts("\r\n\t     heap total: ");
    mivo_log_putu32((uint32_t)xPortGetTotalHeapSize());
    crash_puts("\r\n\t      heap free: ");
    mivo_log_putu32((uint32_t)xPortGetFreeHeapSize());
    crash_puts("\r\n\t heap watermark: ");
    mivo_log_putu32((uint32_t)xPortGetMinimumEverFreeHeapSize());
    crash_puts("\r\n\n");

    mivo_crash_handler();

    crash_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    crash_puts("\033[0m\r\n");

    // Keep the debugger usable in low-power modes, then wait for interrupts
    // with interrupts masked: nothing ever wakes the core again.
    DBGMCU->CR |= DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY;
    __disable_irq();
    for (;;) {
        __WFI();
    }
}

void __mivo_crash_with_reason(const char* reason) {
    const uintptr_t registers[13] = {};
    __mivo_crash_report(registers, reason);
}

void vAssertCalled(const char* file, int line) {
    (void)file;
    (void)line;
    mivo_crash("FreeRTOS Assert");
}

void mivo_fw_abort(void) {
    mivo_crash("AbortHandler");
}

void mivo_fw_assert_fail(const char* expression, const char* file, unsigned int line, const char* function) {
    (void)file;
    (void)line;
    (void)function;
    mivo_crash(expression);
}

}  // extern "C"
