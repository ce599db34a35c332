// Board resources every pin user needs: the GPIO ports and the external-line
// interrupts.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Clocks of ports A to J on; the sixteen external-line interrupts (EXTI0 to
// EXTI15) enabled at preemption priority 10.
void mivo_hal_resources_init_early(void);
// Clocks of ports A to J off.
void mivo_hal_resources_deinit_early(void);

#ifdef __cplusplus
}
#endif
