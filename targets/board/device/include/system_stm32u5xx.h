// The device's system file interface, the same for both forms of the device
// header: the core clock the clock code keeps current, and the first firmware
// code after reset.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
extern uint32_t SystemCoreClock;
void SystemInit(void);
#ifdef __cplusplus
}
#endif
