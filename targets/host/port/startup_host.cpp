// The reset entry of the virtual board.
//
// On the chip this is the first code after the vector table
// (targets/board/chip). On the virtual board the machine runner calls it on
// the CPU at power-on; the host thread's own stack serves as the main stack,
// the firmware's RAM sections are restored from their load image (fw_ram.h),
// and the firmware has no static constructors to run.
#include <system_stm32u5xx.h>

#include "fw_ram.h"

// The image's main; the build renames it inside the firmware so that it
// does not clash with the main of the host program that runs the machine.
extern "C" int main(void);

extern "C" {

void Reset_Handler(void) {
    SystemInit();
    vantrel_fw_ram_reset();
    main();
}
}
