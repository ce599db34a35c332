// Cortex-M33 core peripherals and CMSIS core functions, chip form: the core
// blocks at their architectural addresses, the intrinsics as the instructions
// themselves. Block layouts and the NVIC/SysTick/MPU/cache functions are
// shared with the virtual board's form (targets/board/device).
#pragma once

#include <stdint.h>

#include "cm33_blocks.h"

#define SCS_BASE 0xE000E000UL
#define DWT_BASE 0xE0001000UL
// Core blocks sit at fixed offsets inside the System Control Space; for example, SCB_BASE is
// 0xE000E000 + 0xD00 = 0xE000ED00.
#define SysTick_BASE (SCS_BASE + 0x0010UL)
#define NVIC_BASE (SCS_BASE + 0x0100UL)
#define SCB_BASE (SCS_BASE + 0x0D00UL)
#define MPU_BASE (SCS_BASE + 0x0D90UL)
#define DCB_BASE (SCS_BASE + 0x0DF0UL)
// The debug block is reached under both names at one address.
#define CoreDebug_BASE DCB_BASE

// Typed pointers that lay the block layouts from cm33_blocks.h over these addresses.
#define SysTick ((SysTick_Type*)SysTick_BASE)
#define NVIC ((NVIC_Type*)NVIC_BASE)
#define SCB ((SCB_Type*)SCB_BASE)
#define MPU ((MPU_Type*)MPU_BASE)
#define DCB ((DCB_Type*)DCB_BASE)
#define CoreDebug ((CoreDebug_Type*)CoreDebug_BASE)
#define DWT ((DWT_Type*)DWT_BASE)

// ---- processor state (CMSIS intrinsics) ----------------------------------
__STATIC_FORCEINLINE void __enable_irq(void) { __ASM volatile("cpsie i" : : : "memory"); }
// Sets PRIMASK; the memory clobber keeps the compiler from moving loads and stores across the
// masking.
__STATIC_FORCEINLINE void __disable_irq(void) { __ASM volatile("cpsid i" : : : "memory"); }
__STATIC_FORCEINLINE void __enable_fault_irq(void) { __ASM volatile("cpsie f" : : : "memory"); }
// FAULTMASK masks more than PRIMASK: all exceptions but NMI.
__STATIC_FORCEINLINE void __disable_fault_irq(void) { __ASM volatile("cpsid f" : : : "memory"); }

// Generates a __get_/__set_ pair for each special register; for example, (MSP, msp) yields
// __get_MSP and __set_MSP. Only the setter carries a memory clobber.
#define VANTREL_SPECIAL_REGISTER(name, reg)                                  \
    __STATIC_FORCEINLINE uint32_t __get_##name(void) {                       \
        uint32_t result;                                                     \
        __ASM volatile("mrs %0, " #reg : "=r"(result));                      \
        return result;                                                       \
    }                                                                        \
    __STATIC_FORCEINLINE void __set_##name(uint32_t value) {                 \
        __ASM volatile("msr " #reg ", %0" : : "r"(value) : "memory");        \
    }
VANTREL_SPECIAL_REGISTER(PRIMASK, primask)
VANTREL_SPECIAL_REGISTER(BASEPRI, basepri)
VANTREL_SPECIAL_REGISTER(FAULTMASK, faultmask)
VANTREL_SPECIAL_REGISTER(MSP, msp)
VANTREL_SPECIAL_REGISTER(PSP, psp)
VANTREL_SPECIAL_REGISTER(MSPLIM, msplim)
VANTREL_SPECIAL_REGISTER(PSPLIM, psplim)
#undef VANTREL_SPECIAL_REGISTER

__STATIC_FORCEINLINE uint32_t __get_CONTROL(void) {
    uint32_t result;
    __ASM volatile("mrs %0, control" : "=r"(result));
    return result;
}
// The write takes effect for the instructions after the barrier.
__STATIC_FORCEINLINE void __set_CONTROL(uint32_t control) {
    __ASM volatile("msr control, %0\n\tisb 0xF" : : "r"(control) : "memory");
}
// Raises the masking level only, as the instruction does.
__STATIC_FORCEINLINE void __set_BASEPRI_MAX(uint32_t basePri) {
    __ASM volatile("msr basepri_max, %0" : : "r"(basePri) : "memory");
}
// The low bits hold the active exception number; 0 means thread mode.
__STATIC_FORCEINLINE uint32_t __get_IPSR(void) {
    uint32_t result;
    __ASM volatile("mrs %0, ipsr" : "=r"(result));
    return result;
}
__STATIC_FORCEINLINE uint32_t __get_FPSCR(void) {
    uint32_t result;
    __ASM volatile("vmrs %0, fpscr" : "=r"(result));
    return result;
}
__STATIC_FORCEINLINE void __set_FPSCR(uint32_t fpscr) {
    __ASM volatile("vmsr fpscr, %0" : : "r"(fpscr) : "vfpcc", "memory");
}

// The 0xF option is the full-system form of each barrier.
__STATIC_FORCEINLINE void __DMB(void) { __ASM volatile("dmb 0xF" : : : "memory"); }
__STATIC_FORCEINLINE void __DSB(void) { __ASM volatile("dsb 0xF" : : : "memory"); }
__STATIC_FORCEINLINE void __ISB(void) { __ASM volatile("isb 0xF" : : : "memory"); }
__STATIC_FORCEINLINE void __NOP(void) { __ASM volatile("nop"); }
__STATIC_FORCEINLINE void __WFI(void) { __ASM volatile("wfi" : : : "memory"); }
__STATIC_FORCEINLINE void __WFE(void) { __ASM volatile("wfe" : : : "memory"); }
__STATIC_FORCEINLINE void __SEV(void) { __ASM volatile("sev"); }
// The value is pasted into the instruction text, so it must be a literal.
#define __BKPT(value) __ASM volatile("bkpt " #value)
__STATIC_FORCEINLINE uint32_t __REV(uint32_t value) { return __builtin_bswap32(value); }
// Swaps bytes within each halfword: 0x11223344 becomes 0x22114433.
__STATIC_FORCEINLINE uint32_t __REV16(uint32_t value) {
    uint32_t result;
    __ASM("rev16 %0, %1" : "=r"(result) : "r"(value));
    return result;
}
// Swaps the two bytes, and the result is read as a signed halfword: 0x0080 becomes 0x8000, that is
// -32768.
__STATIC_FORCEINLINE int16_t __REVSH(int16_t value) { return (int16_t)__builtin_bswap16((uint16_t)value); }
// Reverses the bit order: 0x00000001 becomes 0x80000000.
__STATIC_FORCEINLINE uint32_t __RBIT(uint32_t value) {
    uint32_t result;
    __ASM("rbit %0, %1" : "=r"(result) : "r"(value));
    return result;
}
// __builtin_clz is undefined for 0, hence the explicit 32; 0x00010000 gives 15.
__STATIC_FORCEINLINE uint8_t __CLZ(uint32_t value) { return value == 0U ? 32U : (uint8_t)__builtin_clz(value); }

#include "cm33_functions.h"
