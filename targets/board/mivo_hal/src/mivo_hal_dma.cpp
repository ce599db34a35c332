// DMA controllers: both are clocked from early boot until the reboot. GPDMA1
// channels are handed out to drivers one at a time.
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_dma.h>

#include "hal_common.h"

namespace {
// Only channels 0 through 11 are handed out, and the allocator searches from 11 downwards, so the
// highest free one goes first.
constexpr uint32_t kHighestAllocatable = 11;
}

// One entry per GPDMA1 channel, holding whether a driver owns it and which interrupt it raises;
// entries change only under a critical section.
MivoHalGpdmaChannel mivo_hal_gpdma_channel[MIVO_HAL_GPDMA_CHANNELS];

namespace {
// Back to the reset state: stopped, flags cleared, configuration zeroed.
void channel_deinit(uint32_t channel) {
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(channel);
    // Writing the reset bit and then zero stops the channel before its flags and transfer
    // registers are cleared.
    ch->CCR = DMA_CCR_RESET;
    ch->CCR = 0;
    ch->CFCR = DMA_CFCR_TCF | DMA_CFCR_HTF | DMA_CFCR_DTEF | DMA_CFCR_ULEF | DMA_CFCR_USEF | DMA_CFCR_SUSPF |
               DMA_CFCR_TOF;
    ch->CTR1 = 0;
    ch->CTR2 = 0;
    ch->CBR1 = 0;
    ch->CSAR = 0;
    ch->CDAR = 0;
    ch->CLLR = 0;
    ch->CLBAR = 0;
}
}  // namespace

extern "C" {

void mivo_hal_dma_init_early(void) {
    mivo_hal_bus_enable(MivoHalBusGPDMA1);
    mivo_hal_bus_enable(MivoHalBusLPDMA1);
}

void mivo_hal_dma_deinit_early(void) {
    mivo_hal_bus_disable(MivoHalBusGPDMA1);
    mivo_hal_bus_disable(MivoHalBusLPDMA1);
}

bool mivo_hal_dma_allocate_gpdma_channel(uint32_t* channel) {
    mivo_check(channel != nullptr);
    mivo::CriticalSection critical;
    // The post-decrement test runs n from 11 down to 0 and then stops, so the unsigned counter
    // never wraps.
    for (uint32_t n = kHighestAllocatable + 1; n-- > 0;) {
        MivoHalGpdmaChannel& entry = mivo_hal_gpdma_channel[n];
        if (entry.allocated) continue;
        entry.allocated = true;
        entry.interrupt_id = (MivoHalInterruptId)(MivoHalInterruptIdGPDMA1Channel0 + n);
        // A new owner starts with no handler attached and a channel in its reset state.
        mivo_hal_interrupt_set_isr(entry.interrupt_id, nullptr, nullptr);
        channel_deinit(n);
        *channel = n;
        return true;
    }
    return false;
}

void mivo_hal_dma_free_gpdma_channel(uint32_t channel) {
    mivo_check(channel < MIVO_HAL_GPDMA_CHANNELS);
    mivo::CriticalSection critical;
    MivoHalGpdmaChannel& entry = mivo_hal_gpdma_channel[channel];
    mivo_check(entry.allocated);
    // The channel is stopped before its handler is removed and the entry released.
    channel_deinit(channel);
    mivo_hal_interrupt_set_isr(entry.interrupt_id, nullptr, nullptr);
    entry.allocated = false;
}

MivoHalInterruptId mivo_hal_dma_get_gpdma_interrupt_id(uint32_t channel) {
    mivo_check(channel < MIVO_HAL_GPDMA_CHANNELS);
    mivo_check(mivo_hal_gpdma_channel[channel].allocated);
    return mivo_hal_gpdma_channel[channel].interrupt_id;
}

}  // extern "C"
