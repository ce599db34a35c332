// Tests that drive the chip models directly run without the firmware's clock
// code, so they keep the core clock the device header declares themselves.
#include <stdint.h>

extern "C" {
uint32_t SystemCoreClock = 4000000U;
}
