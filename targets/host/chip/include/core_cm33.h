// Cortex-M33 core peripherals and CMSIS core functions on the virtual board.
//
// The core blocks (SysTick, NVIC, SCB, MPU, DCB/CoreDebug, DWT) have the CMSIS
// layout and names; their cells are served by the chip's core models. The
// intrinsics that touch processor state (PRIMASK, BASEPRI, IPSR, WFI, ...) go
// to the virtual CPU (vcpu.h).
#pragma once

#include <stdint.h>

#include "vantrel_chip_blocks.h"
#include "vantrel_reg.h"
#include "vcpu.h"

#define __CM33_REV 0x0004U
#define __MPU_PRESENT 1U
#define __FPU_PRESENT 1U
#define __DSP_PRESENT 1U
#define __SAUREGION_PRESENT 1U
#define __VTOR_PRESENT 1U
#define __NVIC_PRIO_BITS 4U
#define __Vendor_SysTickConfig 0U

#ifndef __STATIC_INLINE
#define __STATIC_INLINE static inline
#endif
#ifndef __STATIC_FORCEINLINE
#define __STATIC_FORCEINLINE static inline __attribute__((always_inline))
#endif
#ifndef __WEAK
#define __WEAK __attribute__((weak))
#endif
#ifndef __NO_RETURN
#define __NO_RETURN __attribute__((__noreturn__))
#endif
#ifndef __ALIGNED
#define __ALIGNED(x) __attribute__((aligned(x)))
#endif
#ifndef __PACKED
#define __PACKED __attribute__((packed, aligned(1)))
#endif
#ifndef __USED
#define __USED __attribute__((used))
#endif
#ifndef __ASM
#define __ASM __asm
#endif

typedef struct {
    Reg32 CTRL;
    Reg32 LOAD;
    Reg32 VAL;
    Reg32 CALIB;
} SysTick_Type;

typedef struct {
    Reg32 ISER[16U];
    uint32_t RESERVED0[16U];
    Reg32 ICER[16U];
    uint32_t RSERVED1[16U];
    Reg32 ISPR[16U];
    uint32_t RESERVED2[16U];
    Reg32 ICPR[16U];
    uint32_t RESERVED3[16U];
    Reg32 IABR[16U];
    uint32_t RESERVED4[16U];
    Reg32 ITNS[16U];
    uint32_t RESERVED5[16U];
    Reg8 IPR[496U];
    uint32_t RESERVED6[580U];
    Reg32 STIR;
} NVIC_Type;

typedef struct {
    Reg32 CPUID;
    Reg32 ICSR;
    Reg32 VTOR;
    Reg32 AIRCR;
    Reg32 SCR;
    Reg32 CCR;
    Reg8 SHPR[12U];
    Reg32 SHCSR;
    Reg32 CFSR;
    Reg32 HFSR;
    Reg32 DFSR;
    Reg32 MMFAR;
    Reg32 BFAR;
    Reg32 AFSR;
    Reg32 ID_PFR[2U];
    Reg32 ID_DFR;
    Reg32 ID_ADR;
    Reg32 ID_MMFR[4U];
    Reg32 ID_ISAR[6U];
    Reg32 CLIDR;
    Reg32 CTR;
    Reg32 CCSIDR;
    Reg32 CSSELR;
    Reg32 CPACR;
    Reg32 NSACR;
    uint32_t RESERVED7[21U];
    Reg32 SFSR;
    Reg32 SFAR;
    uint32_t RESERVED3[69U];
    Reg32 STIR;
    uint32_t RESERVED4[15U];
    Reg32 MVFR0;
    Reg32 MVFR1;
    Reg32 MVFR2;
    uint32_t RESERVED5[1U];
    Reg32 ICIALLU;
    uint32_t RESERVED6[1U];
    Reg32 ICIMVAU;
    Reg32 DCIMVAC;
    Reg32 DCISW;
    Reg32 DCCMVAU;
    Reg32 DCCMVAC;
    Reg32 DCCSW;
    Reg32 DCCIMVAC;
    Reg32 DCCISW;
    Reg32 BPIALL;
} SCB_Type;

typedef struct {
    Reg32 TYPE;
    Reg32 CTRL;
    Reg32 RNR;
    Reg32 RBAR;
    Reg32 RLAR;
    Reg32 RBAR_A1;
    Reg32 RLAR_A1;
    Reg32 RBAR_A2;
    Reg32 RLAR_A2;
    Reg32 RBAR_A3;
    Reg32 RLAR_A3;
    uint32_t RESERVED0[1];
    Reg32 MAIR0;
    Reg32 MAIR1;
} MPU_Type;

typedef struct {
    Reg32 DHCSR;
    Reg32 DCRSR;
    Reg32 DCRDR;
    Reg32 DEMCR;
    uint32_t RESERVED0[1U];
    Reg32 DAUTHCTRL;
    Reg32 DSCSR;
} DCB_Type;
typedef DCB_Type CoreDebug_Type;

typedef struct {
    Reg32 CTRL;
    Reg32 CYCCNT;
    Reg32 CPICNT;
    Reg32 EXCCNT;
    Reg32 SLEEPCNT;
    Reg32 LSUCNT;
    Reg32 FOLDCNT;
    Reg32 PCSR;
    Reg32 COMP0;
    uint32_t RESERVED1[1U];
    Reg32 FUNCTION0;
    uint32_t RESERVED2[1U];
    Reg32 COMP1;
    uint32_t RESERVED3[1U];
    Reg32 FUNCTION1;
    uint32_t RESERVED4[1U];
    Reg32 COMP2;
    uint32_t RESERVED5[1U];
    Reg32 FUNCTION2;
    uint32_t RESERVED6[1U];
    Reg32 COMP3;
    uint32_t RESERVED7[1U];
    Reg32 FUNCTION3;
    uint32_t RESERVED8[981U];
    Reg32 LAR;
    Reg32 LSR;
} DWT_Type;

#define SysTick ((SysTick_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_SYSTICK))
#define NVIC ((NVIC_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_NVIC))
#define SCB ((SCB_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_SCB))
#define MPU ((MPU_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_MPU))
#define DCB ((DCB_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_DCB))
#define CoreDebug ((CoreDebug_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_DCB))
#define DWT ((DWT_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_DWT))
#define SysTick_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_SYSTICK)
#define NVIC_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_NVIC)
#define SCB_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_SCB)
#define MPU_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_MPU)
#define DCB_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_DCB)
#define CoreDebug_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_DCB)
#define DWT_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_DWT)

// The key that makes an AIRCR write take effect.
#define VANTREL_AIRCR_VECTKEY 0x05FAUL

// ---- processor state (CMSIS intrinsics) ----------------------------------
namespace vantrel_chip {
uint32_t core_control(void);
void core_set_control(uint32_t value);
uint32_t core_msp(void);
void core_set_msp(uint32_t value);
uint32_t core_psp(void);
void core_set_psp(uint32_t value);
uint32_t core_fpscr(void);
void core_set_fpscr(uint32_t value);
uint32_t core_faultmask(void);
void core_set_faultmask(uint32_t value);
[[noreturn]] void core_breakpoint(unsigned value);
}  // namespace vantrel_chip

__STATIC_FORCEINLINE void __enable_irq(void) { vcpu_set_primask(false); }
__STATIC_FORCEINLINE void __disable_irq(void) { vcpu_set_primask(true); }
__STATIC_FORCEINLINE uint32_t __get_PRIMASK(void) { return vcpu_get_primask() ? 1U : 0U; }
__STATIC_FORCEINLINE void __set_PRIMASK(uint32_t priMask) { vcpu_set_primask((priMask & 1U) != 0U); }
__STATIC_FORCEINLINE uint32_t __get_BASEPRI(void) { return vcpu_get_basepri(); }
__STATIC_FORCEINLINE void __set_BASEPRI(uint32_t basePri) { vcpu_set_basepri((uint8_t)basePri); }
// Raises the masking level only, as the instruction does.
__STATIC_FORCEINLINE void __set_BASEPRI_MAX(uint32_t basePri) {
    uint8_t cur = vcpu_get_basepri();
    uint8_t v = (uint8_t)basePri;
    if (v != 0U && (cur == 0U || v < cur)) vcpu_set_basepri(v);
}
__STATIC_FORCEINLINE uint32_t __get_IPSR(void) { return (uint32_t)vcpu_current_exception(); }
__STATIC_FORCEINLINE uint32_t __get_CONTROL(void) { return vantrel_chip::core_control(); }
__STATIC_FORCEINLINE void __set_CONTROL(uint32_t control) { vantrel_chip::core_set_control(control); }
__STATIC_FORCEINLINE uint32_t __get_MSP(void) { return vantrel_chip::core_msp(); }
__STATIC_FORCEINLINE void __set_MSP(uint32_t topOfMainStack) { vantrel_chip::core_set_msp(topOfMainStack); }
__STATIC_FORCEINLINE uint32_t __get_PSP(void) { return vantrel_chip::core_psp(); }
__STATIC_FORCEINLINE void __set_PSP(uint32_t topOfProcStack) { vantrel_chip::core_set_psp(topOfProcStack); }
__STATIC_FORCEINLINE uint32_t __get_FPSCR(void) { return vantrel_chip::core_fpscr(); }
__STATIC_FORCEINLINE void __set_FPSCR(uint32_t fpscr) { vantrel_chip::core_set_fpscr(fpscr); }
__STATIC_FORCEINLINE uint32_t __get_FAULTMASK(void) { return vantrel_chip::core_faultmask(); }
__STATIC_FORCEINLINE void __set_FAULTMASK(uint32_t faultMask) { vantrel_chip::core_set_faultmask(faultMask); }
__STATIC_FORCEINLINE void __enable_fault_irq(void) { vantrel_chip::core_set_faultmask(0U); }
__STATIC_FORCEINLINE void __disable_fault_irq(void) { vantrel_chip::core_set_faultmask(1U); }

// Barriers order memory for the host compiler; an ISB is also where a pending
// interrupt that was just unmasked gets taken.
__STATIC_FORCEINLINE void __DMB(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
__STATIC_FORCEINLINE void __DSB(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
__STATIC_FORCEINLINE void __ISB(void) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    vcpu_preempt_point();
}
__STATIC_FORCEINLINE void __NOP(void) {}
__STATIC_FORCEINLINE void __WFI(void) { vcpu_wait_for_interrupt(); }
__STATIC_FORCEINLINE void __WFE(void) { vcpu_wait_for_interrupt(); }
__STATIC_FORCEINLINE void __SEV(void) {}
#define __BKPT(value) vantrel_chip::core_breakpoint(value)
__STATIC_FORCEINLINE uint32_t __REV(uint32_t value) { return __builtin_bswap32(value); }
__STATIC_FORCEINLINE uint32_t __REV16(uint32_t value) {
    return ((value & 0xFF00FF00U) >> 8) | ((value & 0x00FF00FFU) << 8);
}
__STATIC_FORCEINLINE int16_t __REVSH(int16_t value) { return (int16_t)__builtin_bswap16((uint16_t)value); }
__STATIC_FORCEINLINE uint32_t __RBIT(uint32_t value) {
    uint32_t r = 0;
    for (int i = 0; i < 32; i++) r |= ((value >> i) & 1U) << (31 - i);
    return r;
}
__STATIC_FORCEINLINE uint8_t __CLZ(uint32_t value) { return value == 0U ? 32U : (uint8_t)__builtin_clz(value); }

// ---- NVIC -----------------------------------------------------------------
// IRQn_Type is defined by the device header before this file is included.
#define NVIC_USER_IRQ_OFFSET 16
#define EXC_RETURN_HANDLER (0xFFFFFFF1UL)
#define EXC_RETURN_THREAD_MSP (0xFFFFFFF9UL)
#define EXC_RETURN_THREAD_PSP (0xFFFFFFFDUL)

__STATIC_INLINE void __NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    uint32_t reg = SCB->AIRCR;
    reg &= ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    reg |= (VANTREL_AIRCR_VECTKEY << SCB_AIRCR_VECTKEY_Pos) | ((PriorityGroup & 7UL) << SCB_AIRCR_PRIGROUP_Pos);
    SCB->AIRCR = reg;
}
__STATIC_INLINE uint32_t __NVIC_GetPriorityGrouping(void) {
    return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}
__STATIC_INLINE void __NVIC_EnableIRQ(IRQn_Type IRQn) {
    if ((int32_t)IRQn >= 0) NVIC->ISER[((uint32_t)IRQn) >> 5UL] = (1UL << (((uint32_t)IRQn) & 0x1FUL));
}
__STATIC_INLINE uint32_t __NVIC_GetEnableIRQ(IRQn_Type IRQn) {
    if ((int32_t)IRQn < 0) return 0U;
    return (NVIC->ISER[((uint32_t)IRQn) >> 5UL] & (1UL << (((uint32_t)IRQn) & 0x1FUL))) != 0U ? 1U : 0U;
}
__STATIC_INLINE void __NVIC_DisableIRQ(IRQn_Type IRQn) {
    if ((int32_t)IRQn >= 0) {
        NVIC->ICER[((uint32_t)IRQn) >> 5UL] = (1UL << (((uint32_t)IRQn) & 0x1FUL));
        __DSB();
        __ISB();
    }
}
__STATIC_INLINE uint32_t __NVIC_GetPendingIRQ(IRQn_Type IRQn) {
    if ((int32_t)IRQn < 0) return 0U;
    return (NVIC->ISPR[((uint32_t)IRQn) >> 5UL] & (1UL << (((uint32_t)IRQn) & 0x1FUL))) != 0U ? 1U : 0U;
}
__STATIC_INLINE void __NVIC_SetPendingIRQ(IRQn_Type IRQn) {
    if ((int32_t)IRQn >= 0) NVIC->ISPR[((uint32_t)IRQn) >> 5UL] = (1UL << (((uint32_t)IRQn) & 0x1FUL));
}
__STATIC_INLINE void __NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
    if ((int32_t)IRQn >= 0) NVIC->ICPR[((uint32_t)IRQn) >> 5UL] = (1UL << (((uint32_t)IRQn) & 0x1FUL));
}
__STATIC_INLINE uint32_t __NVIC_GetActive(IRQn_Type IRQn) {
    if ((int32_t)IRQn < 0) return 0U;
    return (NVIC->IABR[((uint32_t)IRQn) >> 5UL] & (1UL << (((uint32_t)IRQn) & 0x1FUL))) != 0U ? 1U : 0U;
}
__STATIC_INLINE void __NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) {
    uint8_t v = (uint8_t)((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFUL);
    if ((int32_t)IRQn >= 0) {
        NVIC->IPR[((uint32_t)IRQn)] = v;
    } else {
        SCB->SHPR[(((uint32_t)IRQn) & 0xFUL) - 4UL] = v;
    }
}
__STATIC_INLINE uint32_t __NVIC_GetPriority(IRQn_Type IRQn) {
    if ((int32_t)IRQn >= 0) return (uint32_t)NVIC->IPR[((uint32_t)IRQn)] >> (8U - __NVIC_PRIO_BITS);
    return (uint32_t)SCB->SHPR[(((uint32_t)IRQn) & 0xFUL) - 4UL] >> (8U - __NVIC_PRIO_BITS);
}
__STATIC_INLINE uint32_t NVIC_EncodePriority(uint32_t PriorityGroup, uint32_t PreemptPriority, uint32_t SubPriority) {
    uint32_t group = (PriorityGroup & 0x07UL);
    uint32_t preemptBits = ((7UL - group) > (uint32_t)(__NVIC_PRIO_BITS)) ? (uint32_t)(__NVIC_PRIO_BITS) : (uint32_t)(7UL - group);
    uint32_t subBits = ((group + (uint32_t)(__NVIC_PRIO_BITS)) < (uint32_t)7UL) ? (uint32_t)0UL
                                                                                 : (uint32_t)((group - 7UL) + (uint32_t)(__NVIC_PRIO_BITS));
    return (((PreemptPriority & (uint32_t)((1UL << (preemptBits)) - 1UL)) << subBits) |
            ((SubPriority & (uint32_t)((1UL << (subBits)) - 1UL))));
}
__STATIC_INLINE void NVIC_DecodePriority(uint32_t Priority, uint32_t PriorityGroup, uint32_t* const pPreemptPriority,
                                         uint32_t* const pSubPriority) {
    uint32_t group = (PriorityGroup & 0x07UL);
    uint32_t preemptBits = ((7UL - group) > (uint32_t)(__NVIC_PRIO_BITS)) ? (uint32_t)(__NVIC_PRIO_BITS) : (uint32_t)(7UL - group);
    uint32_t subBits = ((group + (uint32_t)(__NVIC_PRIO_BITS)) < (uint32_t)7UL) ? (uint32_t)0UL
                                                                                 : (uint32_t)((group - 7UL) + (uint32_t)(__NVIC_PRIO_BITS));
    *pPreemptPriority = (Priority >> subBits) & (uint32_t)((1UL << (preemptBits)) - 1UL);
    *pSubPriority = (Priority) & (uint32_t)((1UL << (subBits)) - 1UL);
}
// Requests a system reset; the machine stops here and does not come back.
__NO_RETURN __STATIC_INLINE void __NVIC_SystemReset(void) {
    __DSB();
    SCB->AIRCR = (uint32_t)((VANTREL_AIRCR_VECTKEY << SCB_AIRCR_VECTKEY_Pos) | (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) |
                            SCB_AIRCR_SYSRESETREQ_Msk);
    __DSB();
    for (;;) {
        vcpu_wait_for_interrupt();
    }
}

#define NVIC_SetPriorityGrouping __NVIC_SetPriorityGrouping
#define NVIC_GetPriorityGrouping __NVIC_GetPriorityGrouping
#define NVIC_EnableIRQ __NVIC_EnableIRQ
#define NVIC_GetEnableIRQ __NVIC_GetEnableIRQ
#define NVIC_DisableIRQ __NVIC_DisableIRQ
#define NVIC_GetPendingIRQ __NVIC_GetPendingIRQ
#define NVIC_SetPendingIRQ __NVIC_SetPendingIRQ
#define NVIC_ClearPendingIRQ __NVIC_ClearPendingIRQ
#define NVIC_GetActive __NVIC_GetActive
#define NVIC_SetPriority __NVIC_SetPriority
#define NVIC_GetPriority __NVIC_GetPriority
#define NVIC_SystemReset __NVIC_SystemReset

// ---- SysTick, MPU, caches --------------------------------------------------
__STATIC_INLINE uint32_t SysTick_Config(uint32_t ticks) {
    if ((ticks - 1UL) > SysTick_LOAD_RELOAD_Msk) return 1UL;
    SysTick->LOAD = (uint32_t)(ticks - 1UL);
    NVIC_SetPriority(SysTick_IRQn, (1UL << __NVIC_PRIO_BITS) - 1UL);
    SysTick->VAL = 0UL;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0UL;
}

#define ARM_MPU_AP_(RO, NP) (((RO & 1U) << 1U) | (NP & 1U))
#define ARM_MPU_ATTR_DEVICE_nGnRnE (0U)
__STATIC_INLINE void ARM_MPU_Enable(uint32_t MPU_Control) {
    __DMB();
    MPU->CTRL = MPU_Control | MPU_CTRL_ENABLE_Msk;
    __DSB();
    __ISB();
}
__STATIC_INLINE void ARM_MPU_Disable(void) {
    __DMB();
    MPU->CTRL = MPU->CTRL & ~MPU_CTRL_ENABLE_Msk;
    __DSB();
    __ISB();
}

// The core has no L1 caches of its own on this device (the instruction cache
// is the ICACHE peripheral); these keep the CMSIS calls usable and observable
// through SCB->CCR.
__STATIC_INLINE void SCB_InvalidateICache(void) {
    __DSB();
    __ISB();
    SCB->ICIALLU = 0UL;
    __DSB();
    __ISB();
}
__STATIC_INLINE void SCB_EnableICache(void) {
    if (SCB->CCR & SCB_CCR_IC_Msk) return;
    SCB_InvalidateICache();
    SCB->CCR = SCB->CCR | SCB_CCR_IC_Msk;
    __DSB();
    __ISB();
}
__STATIC_INLINE void SCB_DisableICache(void) {
    SCB->CCR = SCB->CCR & ~SCB_CCR_IC_Msk;
    SCB->ICIALLU = 0UL;
    __DSB();
    __ISB();
}
__STATIC_INLINE void SCB_EnableDCache(void) { SCB->CCR = SCB->CCR | SCB_CCR_DC_Msk; }
__STATIC_INLINE void SCB_DisableDCache(void) { SCB->CCR = SCB->CCR & ~SCB_CCR_DC_Msk; }
