// CMSIS core functions over the core blocks (NVIC, SysTick, MPU, caches),
// shared by both forms of the device header: they only touch registers and
// the intrinsics each form defines.
#pragma once

// ---- NVIC -----------------------------------------------------------------
// IRQn_Type is defined by the device header before this file is included.
#define NVIC_USER_IRQ_OFFSET 16
#define EXC_RETURN_HANDLER (0xFFFFFFF1UL)
#define EXC_RETURN_THREAD_MSP (0xFFFFFFF9UL)
#define EXC_RETURN_THREAD_PSP (0xFFFFFFFDUL)

// Read-modify-write: the old VECTKEY and PRIGROUP fields are cleared, then the key is put back
// with the new group, because AIRCR ignores writes without the key. The group is cut to three
// bits, so a PriorityGroup of 9 sets group 1.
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
    // ISER is write-one-to-set, so storing a single bit enables one interrupt without touching the
    // others and needs no read. Negative numbers (system exceptions) are ignored.
    if ((int32_t)IRQn >= 0) NVIC->ISER[((uint32_t)IRQn) >> 5UL] = (1UL << (((uint32_t)IRQn) & 0x1FUL));
}
__STATIC_INLINE uint32_t __NVIC_GetEnableIRQ(IRQn_Type IRQn) {
    // Negative numbers report 0 rather than indexing the array with a wrapped value.
    if ((int32_t)IRQn < 0) return 0U;
    return (NVIC->ISER[((uint32_t)IRQn) >> 5UL] & (1UL << (((uint32_t)IRQn) & 0x1FUL))) != 0U ? 1U : 0U;
}
__STATIC_INLINE void __NVIC_DisableIRQ(IRQn_Type IRQn) {
    if ((int32_t)IRQn >= 0) {
        NVIC->ICER[((uint32_t)IRQn) >> 5UL] = (1UL << (((uint32_t)IRQn) & 0x1FUL));
        // The barriers make the disable complete before the next instruction, so the interrupt
        // cannot be taken once this returns.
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
    // The priority goes into the implemented top bits, so 5 becomes 0x50. Higher bits are dropped
    // by the mask, so 17 is stored as 0x10, which is priority 1.
    uint8_t v = (uint8_t)((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFUL);
    if ((int32_t)IRQn >= 0) {
        NVIC->IPR[((uint32_t)IRQn)] = v;
    } else {
        // System exceptions index SHPR from the low nibble of their number, so PendSV_IRQn (-2)
        // gives 14 - 4 = 10.
        SCB->SHPR[(((uint32_t)IRQn) & 0xFUL) - 4UL] = v;
    }
}
__STATIC_INLINE uint32_t __NVIC_GetPriority(IRQn_Type IRQn) {
    if ((int32_t)IRQn >= 0) return (uint32_t)NVIC->IPR[((uint32_t)IRQn)] >> (8U - __NVIC_PRIO_BITS);
    return (uint32_t)SCB->SHPR[(((uint32_t)IRQn) & 0xFUL) - 4UL] >> (8U - __NVIC_PRIO_BITS);
}
__STATIC_INLINE uint32_t NVIC_EncodePriority(uint32_t PriorityGroup, uint32_t PreemptPriority, uint32_t SubPriority) {
    uint32_t group = (PriorityGroup & 0x07UL);
    // Preempt bits are min(4, 7 - group), and subpriority bits are group + 4 - 7 when that is
    // positive. For group 5 both are 2, so preempt 3 and sub 1 encode to (3 << 2) | 1 = 13. Groups
    // 0 to 3 give all four bits to preemption.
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
// Requests a system reset; the core waits here until the reset takes it.
__NO_RETURN __STATIC_INLINE void __NVIC_SystemReset(void) {
    // The first barrier lets pending memory writes finish before the reset request. The current
    // PRIGROUP is copied in, so the write changes nothing but the key and SYSRESETREQ.
    __DSB();
    SCB->AIRCR = (uint32_t)((VANTREL_AIRCR_VECTKEY << SCB_AIRCR_VECTKEY_Pos) | (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) |
                            SCB_AIRCR_SYSRESETREQ_Msk);
    __DSB();
    for (;;) {
        __WFI();
    }
}

// Public CMSIS names mapped onto the __NVIC_ functions above.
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
    // The reload is ticks - 1 in unsigned arithmetic, so 0 wraps and is refused along with any
    // count beyond the reload mask. A value of 1000 ticks loads 999, giving an interrupt every
    // 1000 clocks.
    if ((ticks - 1UL) > SysTick_LOAD_RELOAD_Msk) return 1UL;
    SysTick->LOAD = (uint32_t)(ticks - 1UL);
    // Lowest possible priority, (1 << 4) - 1 = 15.
    NVIC_SetPriority(SysTick_IRQn, (1UL << __NVIC_PRIO_BITS) - 1UL);
    // Writing VAL clears the current count, so the first period is a full one.
    SysTick->VAL = 0UL;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0UL;
}

// RO goes to bit 1 and NP to bit 0, each cut to one bit, so ARM_MPU_AP_(1, 1) is 3.
#define ARM_MPU_AP_(RO, NP) (((RO & 1U) << 1U) | (NP & 1U))
#define ARM_MPU_ATTR_DEVICE_nGnRnE (0U)
__STATIC_INLINE void ARM_MPU_Enable(uint32_t MPU_Control) {
    // The DMB lets earlier accesses finish under the old map. The DSB and ISB that follow make
    // later instructions run under the new one.
    __DMB();
    MPU->CTRL = MPU_Control | MPU_CTRL_ENABLE_Msk;
    __DSB();
    __ISB();
}
__STATIC_INLINE void ARM_MPU_Disable(void) {
    __DMB();
    // Only ENABLE is cleared; the other CTRL bits stay as written.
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
    // If IC is already set, the function returns early and skips the invalidate. Otherwise the
    // invalidate runs before IC is set.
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
// Only the CCR bit changes.
__STATIC_INLINE void SCB_EnableDCache(void) { SCB->CCR = SCB->CCR | SCB_CCR_DC_Msk; }
__STATIC_INLINE void SCB_DisableDCache(void) { SCB->CCR = SCB->CCR & ~SCB_CCR_DC_Msk; }
