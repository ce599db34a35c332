/*
 * Declares one initialisation call that takes no arguments and returns nothing.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void mivo_hal_os_init(void);

#ifdef __cplusplus
}
#endif
