// The jump on the virtual board. Control cannot leave the process for another
// image: the target is announced on the raw log and the core halts, which is
// where the other image would take over.
#include <mivo/core/log.h>
#include <mivo_hal/mivo_hal_port.h>
#include <stm32u5xx.h>

extern "C" void mivo_hal_port_jump(uint32_t image) {
    mivo_log_puts("\r\nJump to 0x");
    mivo_log_puthex32(image);
    mivo_log_puts("\r\n");
    __disable_irq();
    for (;;) {
        __WFI();
    }
}
