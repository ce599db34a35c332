// The vector table: every exception calls its handler by the name the
// firmware defines. Each name has a weak default here that reports the
// unexpected exception and halts the machine, so a firmware definition of the
// same name replaces it at link time.
#include "chip_state.h"

namespace vantrel_chip {
void unexpected_exception(int e);
}

#define VANTREL_DEFAULT_HANDLER(fn, number) \
    extern "C" __attribute__((weak)) void fn(void) { vantrel_chip::unexpected_exception(number); }

VANTREL_DEFAULT_HANDLER(NMI_Handler, 2)
VANTREL_DEFAULT_HANDLER(HardFault_Handler, 3)
VANTREL_DEFAULT_HANDLER(MemManage_Handler, 4)
VANTREL_DEFAULT_HANDLER(BusFault_Handler, 5)
VANTREL_DEFAULT_HANDLER(UsageFault_Handler, 6)
VANTREL_DEFAULT_HANDLER(SecureFault_Handler, 7)
VANTREL_DEFAULT_HANDLER(SVC_Handler, 11)
VANTREL_DEFAULT_HANDLER(DebugMon_Handler, 12)
VANTREL_DEFAULT_HANDLER(PendSV_Handler, 14)
VANTREL_DEFAULT_HANDLER(SysTick_Handler, 15)
#define VANTREL_IRQ(name, number) VANTREL_DEFAULT_HANDLER(name##_IRQHandler, (number) + 16)
#include "stm32u5xx_irq.def"
#undef VANTREL_IRQ

namespace vantrel_chip {
namespace {
void reserved_vector() { unexpected_exception(-1); }
}  // namespace

using VectorFn = void (*)(void);
extern VectorFn const g_vectors[kExceptions];
VectorFn const g_vectors[kExceptions] = {
    reserved_vector, reserved_vector, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler,
    UsageFault_Handler, SecureFault_Handler, reserved_vector, reserved_vector, reserved_vector, SVC_Handler,
    DebugMon_Handler, reserved_vector, PendSV_Handler, SysTick_Handler,
#define VANTREL_IRQ(name, number) name##_IRQHandler,
#include "stm32u5xx_irq.def"
#undef VANTREL_IRQ
};

const char* exception_name(int e) {
    static const char* const kSystem[16] = {nullptr, nullptr, "NMI", "HardFault", "MemMgmt", "BusFault", "UsageFault",
                                            "SecureFault", nullptr, nullptr, nullptr, "SVC", "DebugMon", nullptr,
                                            "PendSV", "SysTick"};
    static const char* const kDevice[] = {
#define VANTREL_IRQ(name, number) #name,
#include "stm32u5xx_irq.def"
#undef VANTREL_IRQ
    };
    if (e >= 0 && e < 16) return kSystem[e];
    if (e >= 16 && e < kExceptions) return kDevice[e - 16];
    return nullptr;
}

}  // namespace vantrel_chip
