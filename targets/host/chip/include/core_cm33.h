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

#include "cm33_blocks.h"

// Each core name expands to a block expression rather than a fixed address, so CMSIS code that
// writes SysTick->LOAD or reads SCB_BASE compiles unchanged.
#define SysTick ((SysTick_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_SYSTICK))
#define NVIC ((NVIC_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_NVIC))
#define SCB ((SCB_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_SCB))
#define MPU ((MPU_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_MPU))
#define DCB ((DCB_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_DCB))
// CoreDebug and DCB name the same block, so a write through either alias shows through the other.
#define CoreDebug ((CoreDebug_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_DCB))
#define DWT ((DWT_Type*)VANTREL_BLOCK_PTR(VANTREL_BLOCK_DWT))
#define SysTick_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_SYSTICK)
#define NVIC_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_NVIC)
#define SCB_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_SCB)
#define MPU_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_MPU)
#define DCB_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_DCB)
#define CoreDebug_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_DCB)
#define DWT_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_DWT)


// ---- processor state (CMSIS intrinsics) ----------------------------------
namespace vantrel_chip {
// Processor registers that the intrinsics below do not hand to the virtual CPU are read and
// written through these functions.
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
// Marked noreturn, so code after a __BKPT is never reached.
[[noreturn]] void core_breakpoint(unsigned value);
}  // namespace vantrel_chip

// The virtual CPU keeps PRIMASK as a flag: __get_PRIMASK reports it as 1 or 0, and __set_PRIMASK
// looks only at bit 0, so 0xFE clears the mask.
__STATIC_FORCEINLINE void __enable_irq(void) { vcpu_set_primask(false); }
__STATIC_FORCEINLINE void __disable_irq(void) { vcpu_set_primask(true); }
__STATIC_FORCEINLINE uint32_t __get_PRIMASK(void) { return vcpu_get_primask() ? 1U : 0U; }
__STATIC_FORCEINLINE void __set_PRIMASK(uint32_t priMask) { vcpu_set_primask((priMask & 1U) != 0U); }
__STATIC_FORCEINLINE uint32_t __get_BASEPRI(void) { return vcpu_get_basepri(); }
// The cast keeps the low eight bits: 0x1A0 sets BASEPRI to 0xA0.
__STATIC_FORCEINLINE void __set_BASEPRI(uint32_t basePri) { vcpu_set_basepri((uint8_t)basePri); }
// Raises the masking level only, as the instruction does.
__STATIC_FORCEINLINE void __set_BASEPRI_MAX(uint32_t basePri) {
    // Zero means no masking and a lower nonzero value masks more. With cur 0x40, v 0x20 is
    // written, v 0x60 leaves 0x40, and v 0 never changes anything; with cur 0, any nonzero v is
    // written.
    uint8_t cur = vcpu_get_basepri();
    uint8_t v = (uint8_t)basePri;
    if (v != 0U && (cur == 0U || v < cur)) vcpu_set_basepri(v);
}
// IPSR reads the number of the exception the virtual CPU is currently running.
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
// Like DMB, a compiler-only fence: unlike __ISB it gives a just-unmasked interrupt no chance to be
// taken.
__STATIC_FORCEINLINE void __DSB(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
__STATIC_FORCEINLINE void __ISB(void) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    // The preemption point follows the fence, so stores made before the ISB are in memory before
    // any handler taken here runs.
    vcpu_preempt_point();
}
__STATIC_FORCEINLINE void __NOP(void) {}
__STATIC_FORCEINLINE void __WFI(void) { vcpu_wait_for_interrupt(); }
// WFE uses the same wait as WFI, and __SEV does nothing.
__STATIC_FORCEINLINE void __WFE(void) { vcpu_wait_for_interrupt(); }
__STATIC_FORCEINLINE void __SEV(void) {}
#define __BKPT(value) vantrel_chip::core_breakpoint(value)
__STATIC_FORCEINLINE uint32_t __REV(uint32_t value) { return __builtin_bswap32(value); }
__STATIC_FORCEINLINE uint32_t __REV16(uint32_t value) {
    // Swaps the bytes within each half-word: 0x11223344 becomes 0x22114433.
    return ((value & 0xFF00FF00U) >> 8) | ((value & 0x00FF00FFU) << 8);
}
// Swaps the two bytes and keeps the result signed: 0x0080 becomes 0x8000, that is -32768.
__STATIC_FORCEINLINE int16_t __REVSH(int16_t value) { return (int16_t)__builtin_bswap16((uint16_t)value); }
__STATIC_FORCEINLINE uint32_t __RBIT(uint32_t value) {
    uint32_t r = 0;
    // Bit i moves to bit 31 - i: 0x00000001 becomes 0x80000000, and 0x0000000F becomes 0xF0000000.
    for (int i = 0; i < 32; i++) r |= ((value >> i) & 1U) << (31 - i);
    return r;
}
// __builtin_clz is undefined for 0, so zero is handled first and gives 32, as the instruction
// does.
__STATIC_FORCEINLINE uint8_t __CLZ(uint32_t value) { return value == 0U ? 32U : (uint8_t)__builtin_clz(value); }

#include "cm33_functions.h"
