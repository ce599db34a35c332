// GPIO ports and external-line interrupts, set up once before the kernel
// starts. The lines stay masked in EXTI until a pin asks for its interrupt,
// so enabling all sixteen vectors here costs nothing.
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_resources.h>

#include "hal_common.h"

namespace {

constexpr MivoHalBus kPorts[] = {MivoHalBusGPIOA, MivoHalBusGPIOB, MivoHalBusGPIOC, MivoHalBusGPIOD,
                                 MivoHalBusGPIOE, MivoHalBusGPIOF, MivoHalBusGPIOG, MivoHalBusGPIOH,
                                 MivoHalBusGPIOI, MivoHalBusGPIOJ};
constexpr uint32_t kExtiPriority = 10;

}  // namespace

extern "C" {

void mivo_hal_resources_init_early(void) {
    for (MivoHalBus port : kPorts) mivo_hal_bus_enable(port);
    for (int line = 0; line < 16; line++) {
        const IRQn_Type irq = static_cast<IRQn_Type>(EXTI0_IRQn + line);
        NVIC_SetPriority(irq, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), kExtiPriority, 0));
        NVIC_EnableIRQ(irq);
    }
}

void mivo_hal_resources_deinit_early(void) {
    for (MivoHalBus port : kPorts) mivo_hal_bus_disable(port);
}

}  // extern "C"
