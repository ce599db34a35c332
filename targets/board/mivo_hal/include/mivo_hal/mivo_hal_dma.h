// DMA controllers and the GPDMA1 channel allocator.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <mivo_hal/mivo_hal_interrupt.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_HAL_GPDMA_CHANNELS 16

// One entry per GPDMA1 channel.
typedef struct {
    bool allocated;
    MivoHalInterruptId interrupt_id;  // channel number + 1
} MivoHalGpdmaChannel;

// GPDMA1 and LPDMA1 clocks on / off.
void mivo_hal_dma_init_early(void);
void mivo_hal_dma_deinit_early(void);

// Takes the highest free channel among 11 down to 0 (12-15 are kept for
// two-dimensional transfers and never handed out here), with its interrupt
// handler cleared and the channel de-initialised. Returns false, leaving
// *channel untouched, when all twelve are taken. Every channel number it
// gives, 0 included, is a real channel: callers keep the result, never a
// sentinel.
bool mivo_hal_dma_allocate_gpdma_channel(uint32_t* channel);
// Gives an allocated channel back: de-initialised, its handler cleared.
// Freeing a channel that is not allocated is a fatal check.
void mivo_hal_dma_free_gpdma_channel(uint32_t channel);
// The interrupt id of an allocated channel; a channel above 15 or not
// allocated is a fatal check.
MivoHalInterruptId mivo_hal_dma_get_gpdma_interrupt_id(uint32_t channel);

#ifdef __cplusplus
}
#endif
