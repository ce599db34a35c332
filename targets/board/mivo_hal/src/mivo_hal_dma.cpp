// DMA controllers: both are clocked from early boot until the reboot.
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_dma.h>

#include "hal_common.h"

extern "C" {

void mivo_hal_dma_init_early(void) {
    mivo_hal_bus_enable(MivoHalBusGPDMA1);
    mivo_hal_bus_enable(MivoHalBusLPDMA1);
}

void mivo_hal_dma_deinit_early(void) {
    mivo_hal_bus_disable(MivoHalBusGPDMA1);
    mivo_hal_bus_disable(MivoHalBusLPDMA1);
}

}  // extern "C"
