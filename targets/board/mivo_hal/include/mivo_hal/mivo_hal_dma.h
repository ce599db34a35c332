// DMA controllers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// GPDMA1 and LPDMA1 clocks on / off.
void mivo_hal_dma_init_early(void);
void mivo_hal_dma_deinit_early(void);

#ifdef __cplusplus
}
#endif
