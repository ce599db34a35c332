// The clock tree: 4 MHz MSI at reset, 160 MHz from PLL1 (16 MHz crystal) once
// the "Init" thread runs; the 1 ms system tick follows the core clock.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalClockHwSdMmc12 = 0,
    MivoHalClockHwSAI1 = 1,
} MivoHalClockHw;

void mivo_hal_clock_init_early(void);
void mivo_hal_clock_deinit_early(void);
void mivo_hal_clock_init(void);
// Kernel clock of a peripheral fed from PLL1; a selector or PLL1 setting other
// than the one made at init is a failed check.
uint32_t mivo_hal_clock_get_freq(MivoHalClockHw hw);

#ifdef __cplusplus
}
#endif
