// System clock variables of the device, as the vendor's system file declares
// them. The chip library supplies weak defaults that firmware may replace.
#pragma once

#include <stdint.h>

extern "C" {
extern uint32_t SystemCoreClock;
extern const uint8_t AHBPrescTable[16];
extern const uint8_t APBPrescTable[8];
extern const uint32_t MSIRangeTable[16];
void SystemInit(void);
void SystemCoreClockUpdate(void);
}
