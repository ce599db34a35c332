/*
 * Declares the board's boot entry points with C linkage for firmware callers.
 */
#pragma once

#include <version.h>

#ifdef __cplusplus
extern "C" {
#endif

void Reset_Handler(void);
void SystemInit(void);
void vantrel_init(void);
void vantrel_print_version(const char* target, const Version* version);

#ifdef __cplusplus
}
#endif
