// Interrupt registry, fault handlers and the exception name table.
#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/log.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <stm32u5xx.h>
#include <task.h>

// Tag passed to the log calls in this file.
#define TAG "MivoHalInterrupt"

namespace {

// One registered callback and the pointer handed back to it. A null isr marks the slot as free.
struct IsrSlot {
    MivoHalInterruptISR isr;
    void* context;
};

// One slot per MivoHalInterruptId, zero-initialised so every slot starts free. set_isr_ex writes
// the slots and call_isr reads them from the vector handlers.
IsrSlot mivo_hal_interrupt_isr[MivoHalInterruptIdMax] = {};

// No interrupt line is wired to the id.
constexpr int kNotWired = -128;

// NVIC line for each MivoHalInterruptId, indexed by the id, so the order must follow the enum. For
// the two kNotWired ids, set_isr_ex only fills or clears the slot and never touches the NVIC.
constexpr int irqn_of[MivoHalInterruptIdMax] = {
    SDMMC1_IRQn,
    GPDMA1_Channel0_IRQn,
    GPDMA1_Channel1_IRQn,
    GPDMA1_Channel2_IRQn,
    GPDMA1_Channel3_IRQn,
    GPDMA1_Channel4_IRQn,
    GPDMA1_Channel5_IRQn,
    GPDMA1_Channel6_IRQn,
    GPDMA1_Channel7_IRQn,
    GPDMA1_Channel8_IRQn,
    GPDMA1_Channel9_IRQn,
    GPDMA1_Channel10_IRQn,
    GPDMA1_Channel11_IRQn,
    GPDMA1_Channel12_IRQn,
    GPDMA1_Channel13_IRQn,
    GPDMA1_Channel14_IRQn,
    GPDMA1_Channel15_IRQn,
    LPDMA1_Channel0_IRQn,
    LPDMA1_Channel1_IRQn,
    LPDMA1_Channel2_IRQn,
    LPDMA1_Channel3_IRQn,
    DMA2D_IRQn,
    kNotWired,
    kNotWired,
    USART1_IRQn,
    USART2_IRQn,
    USART3_IRQn,
    USART6_IRQn,
    UART4_IRQn,
    UART5_IRQn,
    RCC_IRQn,
    LPUART1_IRQn,
    LPTIM1_IRQn,
    LPTIM2_IRQn,
    LPTIM3_IRQn,
    LPTIM4_IRQn,
    UCPD1_IRQn,
    OTG_HS_IRQn,
};

// Pairs an exception number with the name mivo_hal_interrupt_get_name returns for it.
struct ExceptionName {
    uint32_t exception;
    const char* name;
};

// System exceptions, then the device interrupts in vector order (exception
// number = 16 + IRQn); unknown numbers are printed in decimal.
constexpr ExceptionName exception_names[] = {
    {2, "NMI"},
    {3, "HardFault"},
    {4, "MemMgmt"},
    {5, "BusFault"},
    {6, "UsageFault"},
    {11, "SVC"},
    {12, "DebugMon"},
    {14, "PendSV"},
    {15, "SysTick"},
#define VANTREL_IRQ(name, number) {16U + (number), #name},
#include <stm32u5xx_irq.def>
#undef VANTREL_IRQ
};

// Shared body of every device vector below. The check stops a line that fires with no callback
// registered before the null slot is called.
void call_isr(MivoHalInterruptId id) {
    const IsrSlot& slot = mivo_hal_interrupt_isr[id];
    mivo_check(slot.isr);
    slot.isr(slot.context);
}

void puts_hex(uint32_t value) {
    mivo_log_puthex32(value);
}

// Fault status bit positions (Armv8-M CFSR).
constexpr uint32_t kMmIaccviol = 1U << 0;
constexpr uint32_t kMmDaccviol = 1U << 1;
constexpr uint32_t kMmUnstkerr = 1U << 3;
constexpr uint32_t kMmStkerr = 1U << 4;
constexpr uint32_t kMmLsperr = 1U << 5;
constexpr uint32_t kMmMarValid = 1U << 7;
constexpr uint32_t kBfIbuserr = 1U << 8;
constexpr uint32_t kBfPreciserr = 1U << 9;
constexpr uint32_t kBfImpreciserr = 1U << 10;
constexpr uint32_t kBfUnstkerr = 1U << 11;
constexpr uint32_t kBfStkerr = 1U << 12;
constexpr uint32_t kBfLsperr = 1U << 13;
constexpr uint32_t kBfArValid = 1U << 15;
constexpr uint32_t kUfUndefinstr = 1U << 16;
constexpr uint32_t kUfInvstate = 1U << 17;
constexpr uint32_t kUfInvpc = 1U << 18;
constexpr uint32_t kUfNocp = 1U << 19;
constexpr uint32_t kUfStkof = 1U << 20;
constexpr uint32_t kUfUnaligned = 1U << 24;
constexpr uint32_t kUfDivbyzero = 1U << 25;

// Fault addresses below this bound, 1 MiB, are reported as a null pointer dereference by
// MemManage_Handler. For example, an MMFAR of 0x14 is reported that way.
constexpr uint32_t kNullRegionSize = 0x100000U;

}  // namespace

extern "C" {

// TAMP gets priority 0, the most urgent, so the LSE clock-security handler preempts everything
// else. PendSV and FPU get 15, the least urgent.
void mivo_hal_interrupt_init(void) {
    NVIC_SetPriority(TAMP_IRQn, 0);
    NVIC_EnableIRQ(TAMP_IRQn);
    NVIC_SetPriority(PendSV_IRQn, 15);
    NVIC_SetPriority(FPU_IRQn, 15);
    NVIC_EnableIRQ(FPU_IRQn);
    // The six floating-point exception sources stay masked.
    SYSCFG->FPUIMR &= ~(uint32_t)SYSCFG_FPUIMR_FPU_IE;
    // Without these the three faults would escalate to hard faults.
    SCB->SHCSR |= SCB_SHCSR_MEMFAULTENA_Msk | SCB_SHCSR_BUSFAULTENA_Msk | SCB_SHCSR_USGFAULTENA_Msk;
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Init OK");
}

// Picks the priority from the kernel state: MivoHalInterruptPriorityNormal once the scheduler has
// started, MivoHalInterruptPriorityDoriViro before that.
void mivo_hal_interrupt_set_isr(MivoHalInterruptId id, MivoHalInterruptISR isr, void* context) {
    const MivoHalInterruptPriority priority = (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED)
                                                  ? MivoHalInterruptPriorityNormal
                                                  : MivoHalInterruptPriorityDoriViro;
    mivo_hal_interrupt_set_isr_ex(id, priority, isr, context);
}

// A non-null isr registers the callback and enables its line. A null isr disables the line and
// frees the slot. The NVIC priority is 10 minus the enum value, so a larger
// MivoHalInterruptPriority is more urgent; for example, a priority of 2 becomes NVIC level 8.
// DoriViro passes the range check separately.
void mivo_hal_interrupt_set_isr_ex(MivoHalInterruptId id, MivoHalInterruptPriority priority,
                                   MivoHalInterruptISR isr, void* context) {
    mivo_check((uint32_t)id < MivoHalInterruptIdMax);
    mivo_check((priority >= MivoHalInterruptPriorityLowest && priority <= MivoHalInterruptPriorityHighest) ||
               priority == MivoHalInterruptPriorityDoriViro);
    IsrSlot& slot = mivo_hal_interrupt_isr[id];
    const int irqn = irqn_of[id];
    if (isr) {
        // A second registration on a busy slot is rejected. The caller must pass nullptr first to
        // free it.
        mivo_check(slot.isr == nullptr);
        slot.isr = isr;
        slot.context = context;
        // Completes the slot writes before the line is enabled, so the first interrupt sees both
        // isr and context.
        __DMB();
        if (irqn != kNotWired) {
            // Drops any request latched before registration, so it does not reach the new callback
            // at once.
            NVIC_ClearPendingIRQ((IRQn_Type)irqn);
            NVIC_SetPriority((IRQn_Type)irqn, (uint32_t)(10 - (int)priority));
            NVIC_EnableIRQ((IRQn_Type)irqn);
        }
    } else {
        // On removal, the line is disabled before the slot is cleared. The barrier orders the two,
        // so an interrupt already in flight never finds a null isr.
        if (irqn != kNotWired) {
            NVIC_DisableIRQ((IRQn_Type)irqn);
            NVIC_ClearPendingIRQ((IRQn_Type)irqn);
        }
        __DMB();
        slot.isr = nullptr;
        slot.context = nullptr;
    }
}

// Linear search of exception_names. It returns nullptr for a number not in the table. For example,
// 3 yields "HardFault", and device interrupt n is found under 16 + n.
const char* mivo_hal_interrupt_get_name(uint32_t exception_number) {
    for (const ExceptionName& entry : exception_names) {
        if (entry.exception == exception_number) return entry.name;
    }
    return nullptr;
}

// ---- device vectors --------------------------------------------------------

void SDMMC1_IRQHandler(void) { call_isr(MivoHalInterruptIdSdMmc1); }
// Each vector only forwards its id to call_isr. extern "C" keeps these names unmangled so they
// match the vector symbols.
void GPDMA1_Channel0_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel0); }
void GPDMA1_Channel1_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel1); }
void GPDMA1_Channel2_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel2); }
void GPDMA1_Channel3_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel3); }
void GPDMA1_Channel4_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel4); }
void GPDMA1_Channel5_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel5); }
void GPDMA1_Channel6_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel6); }
void GPDMA1_Channel7_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel7); }
void GPDMA1_Channel8_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel8); }
void GPDMA1_Channel9_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel9); }
void GPDMA1_Channel10_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel10); }
void GPDMA1_Channel11_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel11); }
void GPDMA1_Channel12_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel12); }
void GPDMA1_Channel13_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel13); }
void GPDMA1_Channel14_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel14); }
void GPDMA1_Channel15_IRQHandler(void) { call_isr(MivoHalInterruptIdGPDMA1Channel15); }
void LPDMA1_Channel0_IRQHandler(void) { call_isr(MivoHalInterruptIdLPDMA1Channel0); }
void LPDMA1_Channel1_IRQHandler(void) { call_isr(MivoHalInterruptIdLPDMA1Channel1); }
void LPDMA1_Channel2_IRQHandler(void) { call_isr(MivoHalInterruptIdLPDMA1Channel2); }
void LPDMA1_Channel3_IRQHandler(void) { call_isr(MivoHalInterruptIdLPDMA1Channel3); }
void DMA2D_IRQHandler(void) { call_isr(MivoHalInterruptIdDMA2D); }
void USART1_IRQHandler(void) { call_isr(MivoHalInterruptIdUsart1); }
void USART2_IRQHandler(void) { call_isr(MivoHalInterruptIdUsart2); }
void USART3_IRQHandler(void) { call_isr(MivoHalInterruptIdUsart3); }
void USART6_IRQHandler(void) { call_isr(MivoHalInterruptIdUsart6); }
void UART4_IRQHandler(void) { call_isr(MivoHalInterruptIdUart4); }
void UART5_IRQHandler(void) { call_isr(MivoHalInterruptIdUart5); }
void RCC_IRQHandler(void) { call_isr(MivoHalInterruptIdRcc); }
void LPUART1_IRQHandler(void) { call_isr(MivoHalInterruptIdLPUART1); }
void LPTIM1_IRQHandler(void) { call_isr(MivoHalInterruptIdLPTIM1); }
void LPTIM2_IRQHandler(void) { call_isr(MivoHalInterruptIdLPTIM2); }
void LPTIM3_IRQHandler(void) { call_isr(MivoHalInterruptIdLPTIM3); }
void LPTIM4_IRQHandler(void) { call_isr(MivoHalInterruptIdLPTIM4); }
void UCPD1_IRQHandler(void) { call_isr(MivoHalInterruptIdUCPD1); }
void OTG_HS_IRQHandler(void) { call_isr(MivoHalInterruptIdUSBHS); }

// ---- faults ----------------------------------------------------------------

void HardFault_Handler(void) {
    // Hard faults are not decoded; the handler crashes at once.
    mivo_crash("HardFault");
}

// Reads CFSR once and prints each set memory-management cause in red. MMFAR is trusted only while
// MMARVALID is set. An address under kNullRegionSize counts as a null dereference, and anything
// else as an MPU hit such as the stack guard.
void MemManage_Handler(void) {
    const uint32_t cfsr = SCB->CFSR;
    mivo_log_puts("\r\n\033[0;31mMem fault:\r\n");
    if (cfsr & kMmLsperr) mivo_log_puts(" - lazy stacking for exception entry\r\n");
    if (cfsr & kMmStkerr) mivo_log_puts(" - stacking for exception entry\r\n");
    if (cfsr & kMmUnstkerr) mivo_log_puts(" - unstacking for exception return\r\n");
    if (cfsr & kMmDaccviol) mivo_log_puts(" - data access violation\r\n");
    if (cfsr & kMmIaccviol) mivo_log_puts(" - instruction access violation\r\n");
    if (cfsr & kMmMarValid) {
        const uint32_t address = SCB->MMFAR;
        mivo_log_puts(" -- at 0x");
        puts_hex(address);
        mivo_log_puts("\r\n");
        if (address < kNullRegionSize) {
            mivo_log_puts(" -- NULL pointer dereference");
        } else {
            mivo_log_puts(" -- MPU fault, possibly stack overflow");
        }
    }
    mivo_log_puts("\033[0m\r\n");
    mivo_crash("MemManage");
}

// Same scheme for bus faults, using BFAR gated by BFARVALID. Here only an address of exactly 0 is
// labelled a null dereference.
void BusFault_Handler(void) {
    const uint32_t cfsr = SCB->CFSR;
    mivo_log_puts("\r\n\033[0;31mBus fault:\r\n");
    if (cfsr & kBfLsperr) mivo_log_puts(" - lazy stacking for exception entry\r\n");
    if (cfsr & kBfStkerr) mivo_log_puts(" - stacking for exception entry\r\n");
    if (cfsr & kBfUnstkerr) mivo_log_puts(" - unstacking for exception return\r\n");
    if (cfsr & kBfImpreciserr) mivo_log_puts(" - imprecise data access\r\n");
    if (cfsr & kBfPreciserr) mivo_log_puts(" - precise data access\r\n");
    if (cfsr & kBfIbuserr) mivo_log_puts(" - instruction\r\n");
    if (cfsr & kBfArValid) {
        const uint32_t address = SCB->BFAR;
        mivo_log_puts(" -- at 0x");
        puts_hex(address);
        mivo_log_puts("\r\n");
        if (address == 0U) mivo_log_puts(" -- NULL pointer dereference");
    }
    mivo_log_puts("\033[0m\r\n");
    mivo_crash("BusFault");
}

// Usage faults carry no fault address, so only the cause bits are printed.
void UsageFault_Handler(void) {
    const uint32_t cfsr = SCB->CFSR;
    mivo_log_puts("\r\n\033[0;31mUsage fault\r\n");
    if (cfsr & kUfDivbyzero) mivo_log_puts(" - division by zero\r\n");
    if (cfsr & kUfUnaligned) mivo_log_puts(" - unaligned access\r\n");
    if (cfsr & kUfStkof) mivo_log_puts(" - stack overflow\r\n");
    if (cfsr & kUfNocp) mivo_log_puts(" - no coprocessor\r\n");
    if (cfsr & kUfInvpc) mivo_log_puts(" - invalid PC\r\n");
    if (cfsr & kUfInvstate) mivo_log_puts(" - invalid state\r\n");
    if (cfsr & kUfUndefinstr) mivo_log_puts(" - undefined instruction\r\n");
    mivo_log_puts("\033[0m");
    mivo_crash("UsageFault");
}

// This line is enabled in mivo_hal_interrupt_init, so any FPU exception that reaches it crashes
// the system.
void FPU_IRQHandler(void) {
    mivo_crash("FpuFault");
}

// Returns at once; debug monitor events are ignored.
void DebugMon_Handler(void) {
}

// Only the HSE clock-security flag is handled. The flag is cleared through CICR before the reset,
// and any other NMI source returns without action.
void NMI_Handler(void) {
    if (RCC->CIFR & RCC_CIFR_CSSF) {
        RCC->CICR = RCC_CICR_CSSC;
        mivo_log_print_format(MivoLogLevelError, TAG, "HSE CSS fired: resetting system");
        mivo_hal_cortex_system_reset();
    }
}

// The LSE clock-security failure arrives on the tamper line.
void TAMP_IRQHandler(void) {
    // LSE clock-security detection turns the LSE CSS off. A reset follows only if the LSE is no
    // longer ready. Otherwise the CSS is turned back on, so a later failure is still caught.
    if (RCC->BDCR & RCC_BDCR_LSECSSD) {
        RCC->BDCR &= ~(uint32_t)RCC_BDCR_LSECSSON;
        if (!(RCC->BDCR & RCC_BDCR_LSERDY)) {
            mivo_log_print_format(MivoLogLevelError, TAG, "LSE CSS fired: resetting system");
            mivo_hal_cortex_system_reset();
        } else {
            mivo_log_print_format(MivoLogLevelError, TAG, "LSE CSS fired: but LSE is alive");
            RCC->BDCR |= RCC_BDCR_LSECSSON;
        }
    }
}

}  // extern "C"
