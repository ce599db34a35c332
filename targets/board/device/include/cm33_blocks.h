// Cortex-M33 core peripheral blocks (SysTick, NVIC, SCB, MPU, DCB, DWT) with
// the CMSIS layout and names, shared by both forms of the device header (the
// including header supplies Reg32/Reg8).
#pragma once

#include <stdint.h>

// The core's configuration and the CMSIS compiler attributes, the same for
// both forms.
#define __CM33_REV 0x0004U
// The core's build-time options read by cm33_functions.h. A __NVIC_PRIO_BITS of 4 means only the
// top four bits of each 8-bit priority byte exist, so priorities run 0 to 15 and are shifted left
// by 8 - 4 = 4 when stored.
#define __MPU_PRESENT 1U
#define __FPU_PRESENT 1U
#define __DSP_PRESENT 1U
#define __SAUREGION_PRESENT 1U
#define __VTOR_PRESENT 1U
#define __NVIC_PRIO_BITS 4U
// Zero, so the generic SysTick_Config in cm33_functions.h is the one in use.
#define __Vendor_SysTickConfig 0U

#ifndef __STATIC_INLINE
// Each attribute macro is guarded, so a definition made earlier, for example by a toolchain's
// CMSIS header, wins over these GCC forms.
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

// Fields are declared in hardware register order. The cell type comes from the including header,
// so one struct serves both forms.
typedef struct {
    Reg32 CTRL;
    Reg32 LOAD;
    Reg32 VAL;
    Reg32 CALIB;
} SysTick_Type;

// Interrupt n is bit n % 32 of word n / 32 in the ISER, ICER, ISPR, ICPR, IABR and ITNS arrays, so
// IRQn 37 is bit 5 of word 1. IPR instead holds one priority byte per interrupt, indexed by n
// itself.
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

// SHPR holds the priority bytes of the system handlers. cm33_functions.h reaches them with (IRQn &
// 0xF) - 4, so SysTick_IRQn (-1) lands on byte 11 and MemoryManagement_IRQn (-12) on byte 0.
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

// RBAR and RLAR program the region selected by RNR. The _A1 to _A3 pairs are the architecture's
// alias registers for neighbouring regions.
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
// Lets code written against the CoreDebug name use the same block.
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


// The key that makes an AIRCR write take effect.
#define VANTREL_AIRCR_VECTKEY 0x05FAUL
