// Register blocks of the STM32U5A9 peripherals the firmware drives, by the
// reference manual's names and offsets, and the constants that follow from
// them. One definition for both forms of the device header: the including
// header supplies the register cell types Reg32/Reg16/Reg8 and RegAddr (a DMA
// address register) — volatile words on the chip, model-backed cells on the
// virtual board — and the *_BASE addresses of the memories.
#pragma once

#include <stdint.h>

// ISR flags are cleared by writing ones to ICR. Reading RDR takes the received character out of
// the receiver.
typedef struct {
    Reg32 CR1;
    Reg32 CR2;
    Reg32 CR3;
    Reg32 BRR;
    Reg32 GTPR;
    Reg32 RTOR;
    Reg32 RQR;
    Reg32 ISR;
    Reg32 ICR;
    Reg32 RDR;
    Reg32 TDR;
    Reg32 PRESC;
    Reg32 AUTOCR;
} USART_TypeDef;

// The reset, enable and sleep-mode enable groups follow the same bus order, so a peripheral keeps
// one bit position across its RSTR, ENR and SMENR registers. The reserved words stand for the gaps
// in the manual's map.
typedef struct {
    Reg32 CR;
    uint32_t RESERVED0;
    Reg32 ICSCR1;
    Reg32 ICSCR2;
    Reg32 ICSCR3;
    Reg32 CRRCR;
    uint32_t RESERVED1;
    Reg32 CFGR1;
    Reg32 CFGR2;
    Reg32 CFGR3;
    Reg32 PLL1CFGR;
    Reg32 PLL2CFGR;
    Reg32 PLL3CFGR;
    Reg32 PLL1DIVR;
    Reg32 PLL1FRACR;
    Reg32 PLL2DIVR;
    Reg32 PLL2FRACR;
    Reg32 PLL3DIVR;
    Reg32 PLL3FRACR;
    uint32_t RESERVED2;
    Reg32 CIER;
    Reg32 CIFR;
    Reg32 CICR;
    uint32_t RESERVED3;
    Reg32 AHB1RSTR;
    Reg32 AHB2RSTR1;
    Reg32 AHB2RSTR2;
    Reg32 AHB3RSTR;
    uint32_t RESERVED4;
    Reg32 APB1RSTR1;
    Reg32 APB1RSTR2;
    Reg32 APB2RSTR;
    Reg32 APB3RSTR;
    uint32_t RESERVED5;
    Reg32 AHB1ENR;
    Reg32 AHB2ENR1;
    Reg32 AHB2ENR2;
    Reg32 AHB3ENR;
    uint32_t RESERVED6;
    Reg32 APB1ENR1;
    Reg32 APB1ENR2;
    Reg32 APB2ENR;
    Reg32 APB3ENR;
    uint32_t RESERVED7;
    Reg32 AHB1SMENR;
    Reg32 AHB2SMENR1;
    Reg32 AHB2SMENR2;
    Reg32 AHB3SMENR;
    uint32_t RESERVED8;
    Reg32 APB1SMENR1;
    Reg32 APB1SMENR2;
    Reg32 APB2SMENR;
    Reg32 APB3SMENR;
    uint32_t RESERVED9;
    Reg32 SRDAMR;
    uint32_t RESERVED10;
    Reg32 CCIPR1;
    Reg32 CCIPR2;
    Reg32 CCIPR3;
    uint32_t RESERVED11;
    Reg32 BDCR;
    Reg32 CSR;
    uint32_t RESERVED12[6];
    Reg32 SECCFGR;
    Reg32 PRIVCFGR;
} RCC_TypeDef;

// PUCRx and PDCRx come in pairs, one pair per GPIO port from A to J, with one bit per pin.
typedef struct {
    Reg32 CR1;
    Reg32 CR2;
    Reg32 CR3;
    Reg32 VOSR;
    Reg32 SVMCR;
    Reg32 WUCR1;
    Reg32 WUCR2;
    Reg32 WUCR3;
    Reg32 BDCR1;
    Reg32 BDCR2;
    Reg32 DBPR;
    Reg32 UCPDR;
    Reg32 SECCFGR;
    Reg32 PRIVCFGR;
    Reg32 SR;
    Reg32 SVMSR;
    Reg32 BDSR;
    Reg32 WUSR;
    Reg32 WUSCR;
    Reg32 APCR;
    Reg32 PUCRA;
    Reg32 PDCRA;
    Reg32 PUCRB;
    Reg32 PDCRB;
    Reg32 PUCRC;
    Reg32 PDCRC;
    Reg32 PUCRD;
    Reg32 PDCRD;
    Reg32 PUCRE;
    Reg32 PDCRE;
    Reg32 PUCRF;
    Reg32 PDCRF;
    Reg32 PUCRG;
    Reg32 PDCRG;
    Reg32 PUCRH;
    Reg32 PDCRH;
    Reg32 PUCRI;
    Reg32 PDCRI;
    Reg32 PUCRJ;
    Reg32 PDCRJ;
} PWR_TypeDef;

// Most RTC registers accept writes only after the unlock sequence on WPR.
typedef struct {
    Reg32 TR;
    Reg32 DR;
    Reg32 SSR;
    Reg32 ICSR;
    Reg32 PRER;
    Reg32 WUTR;
    Reg32 CR;
    Reg32 PRIVCFGR;
    Reg32 SECCFGR;
    Reg32 WPR;
    Reg32 CALR;
    Reg32 SHIFTR;
    Reg32 TSTR;
    Reg32 TSDR;
    Reg32 TSSSR;
    uint32_t RESERVED0;
    Reg32 ALRMAR;
    Reg32 ALRMASSR;
    Reg32 ALRMBR;
    Reg32 ALRMBSSR;
    Reg32 SR;
    Reg32 MISR;
    Reg32 SMISR;
    Reg32 SCR;
    uint32_t RESERVED1[4];
    Reg32 ALRABINR;
    Reg32 ALRBBINR;
} RTC_TypeDef;

// The 32 backup registers are separate named fields rather than an array, so each is reached by
// its name.
typedef struct {
    Reg32 CR1;
    Reg32 CR2;
    Reg32 CR3;
    Reg32 FLTCR;
    Reg32 ATCR1;
    Reg32 ATSEEDR;
    Reg32 ATOR;
    Reg32 ATCR2;
    Reg32 SECCFGR;
    Reg32 PRIVCFGR;
    uint32_t RESERVED0;
    Reg32 IER;
    Reg32 SR;
    Reg32 MISR;
    Reg32 SMISR;
    Reg32 SCR;
    Reg32 COUNTR;
    uint32_t RESERVED1[4];
    Reg32 ERCFGR;
    uint32_t RESERVED2[42];
    Reg32 BKP0R, BKP1R, BKP2R, BKP3R, BKP4R, BKP5R, BKP6R, BKP7R;
    Reg32 BKP8R, BKP9R, BKP10R, BKP11R, BKP12R, BKP13R, BKP14R, BKP15R;
    Reg32 BKP16R, BKP17R, BKP18R, BKP19R, BKP20R, BKP21R, BKP22R, BKP23R;
    Reg32 BKP24R, BKP25R, BKP26R, BKP27R, BKP28R, BKP29R, BKP30R, BKP31R;
} TAMP_TypeDef;

// NSCR is unlocked by writing FLASH_KEY1 then FLASH_KEY2 to NSKEYR. The option bytes are unlocked
// by writing FLASH_OPTKEY1 then FLASH_OPTKEY2 to OPTKEYR.
typedef struct {
    Reg32 ACR;
    uint32_t RESERVED1;
    Reg32 NSKEYR;
    Reg32 SECKEYR;
    Reg32 OPTKEYR;
    uint32_t RESERVED2;
    Reg32 PDKEY1R;
    Reg32 PDKEY2R;
    Reg32 NSSR;
    Reg32 SECSR;
    Reg32 NSCR;
    Reg32 SECCR;
    Reg32 ECCR;
    Reg32 OPSR;
    uint32_t RESERVED3[2];
    Reg32 OPTR;
    Reg32 NSBOOTADD0R;
    Reg32 NSBOOTADD1R;
    Reg32 SECBOOTADD0R;
    Reg32 SECWM1R1;
    Reg32 SECWM1R2;
    Reg32 WRP1AR;
    Reg32 WRP1BR;
    Reg32 SECWM2R1;
    Reg32 SECWM2R2;
    Reg32 WRP2AR;
    Reg32 WRP2BR;
    Reg32 OEM1KEYR1;
    Reg32 OEM1KEYR2;
    Reg32 OEM2KEYR1;
    Reg32 OEM2KEYR2;
    // Eight 32-bit words give one bit per page: 8 × 32 = 256, the page count per bank that
    // FLASH_PAGE_NB yields for the 4 MiB default.
    Reg32 SECBB1R[8];
    Reg32 SECBB2R[8];
    Reg32 SECHDPCR;
    Reg32 PRIVCFGR;
    uint32_t RESERVED4[2];
    Reg32 PRIVBB1R[8];
    Reg32 PRIVBB2R[8];
} FLASH_TypeDef;

// MODER uses two bits per pin and AFR four, with AFR[0] for pins 0 to 7 and AFR[1] for pins 8 to
// 15. A BSRR write sets pins from its low half and resets them from its high half in one store.
typedef struct {
    Reg32 MODER;
    Reg32 OTYPER;
    Reg32 OSPEEDR;
    Reg32 PUPDR;
    Reg32 IDR;
    Reg32 ODR;
    Reg32 BSRR;
    Reg32 LCKR;
    Reg32 AFR[2];
    Reg32 BRR;
    Reg32 HSLVR;
    Reg32 SECCFGR;
} GPIO_TypeDef;

// DR holds a new random word only once SR reports data ready.
typedef struct {
    Reg32 CR;
    Reg32 SR;
    Reg32 DR;
    uint32_t RESERVED;
    Reg32 HTCR;
} RNG_TypeDef;

typedef struct {
    Reg32 SECCFGR;
    Reg32 CFGR1;
    Reg32 FPUIMR;
    Reg32 CNSLCKR;
    Reg32 CSLCKR;
    Reg32 CFGR2;
    Reg32 MESR;
    Reg32 CCCSR;
    Reg32 CCVR;
    Reg32 CCCR;
    uint32_t RESERVED1;
    Reg32 RSSCMDR;
    uint32_t RESERVED2[17];
    Reg32 OTGHSPHYCR;
    uint32_t RESERVED3;
    Reg32 OTGHSPHYTUNER2;
} SYSCFG_TypeDef;

// The freeze registers stop the chosen peripherals' counters while the core is halted by a
// debugger.
typedef struct {
    Reg32 IDCODE;
    Reg32 CR;
    Reg32 APB1FZR1;
    Reg32 APB1FZR2;
    Reg32 APB2FZR;
    Reg32 APB3FZR;
    uint32_t RESERVED1[2];
    Reg32 AHB1FZR;
    uint32_t RESERVED2;
    Reg32 AHB3FZR;
} DBGMCU_TypeDef;

// The instruction cache in front of the core, which the CMSIS cache calls do not reach. CR
// switches it on, and CRR0 to CRR3 configure its remap regions.
typedef struct {
    Reg32 CR;
    Reg32 SR;
    Reg32 IER;
    Reg32 FCR;
    Reg32 HMONR;
    Reg32 MMONR;
    uint32_t RESERVED[2];
    Reg32 CRR0;
    Reg32 CRR1;
    Reg32 CRR2;
    Reg32 CRR3;
} ICACHE_TypeDef;

// RPR and FPR latch rising and falling edges and are cleared by writing ones. Each EXTICR word
// selects the GPIO port for four lines.
typedef struct {
    Reg32 RTSR1;
    Reg32 FTSR1;
    Reg32 SWIER1;
    Reg32 RPR1;
    Reg32 FPR1;
    Reg32 SECCFGR1;
    Reg32 PRIVCFGR1;
    uint32_t RESERVED1;
    Reg32 RTSR2;
    Reg32 FTSR2;
    Reg32 SWIER2;
    Reg32 RPR2;
    Reg32 FPR2;
    Reg32 SECCFGR2;
    Reg32 PRIVCFGR2;
    uint32_t RESERVED2[9];
    Reg32 EXTICR[4];
    Reg32 LOCKR;
    uint32_t RESERVED3[3];
    Reg32 IMR1;
    Reg32 EMR1;
    uint32_t RESERVED4[2];
    Reg32 IMR2;
    Reg32 EMR2;
} EXTI_TypeDef;

// Each SAI has two sub-blocks with this layout; SAI_TypeDef holds only the global registers.
typedef struct {
    Reg32 CR1;
    Reg32 CR2;
    Reg32 FRCR;
    Reg32 SLOTR;
    Reg32 IMR;
    Reg32 SR;
    Reg32 CLRFR;
    Reg32 DR;
} SAI_Block_TypeDef;

typedef struct {
    Reg32 GCR;
    uint32_t RESERVED[16];
    Reg32 PDMCR;
    Reg32 PDMDLY;
} SAI_TypeDef;

// STA flags are cleared through ICR. DLEN and DCTRL set up a data transfer, which IDMACTRL can
// route through the internal DMA.
typedef struct {
    Reg32 POWER;
    Reg32 CLKCR;
    Reg32 ARG;
    Reg32 CMD;
    Reg32 RESPCMD;
    Reg32 RESP1;
    Reg32 RESP2;
    Reg32 RESP3;
    Reg32 RESP4;
    Reg32 DTIMER;
    Reg32 DLEN;
    Reg32 DCTRL;
    Reg32 DCOUNT;
    Reg32 STA;
    Reg32 ICR;
    Reg32 MASK;
    Reg32 ACKTIME;
    uint32_t RESERVED0[3];
    Reg32 IDMACTRL;
    Reg32 IDMABSIZE;
    // The internal DMA's buffer address: write it from a uintptr_t (on the
    // virtual board the cell takes a whole host address).
    RegAddr IDMABASER;
    uint32_t RESERVED1[2];
    Reg32 IDMALAR;
    Reg32 IDMABAR;
    uint32_t RESERVED2[5];
    Reg32 FIFO;
} SDMMC_TypeDef;

typedef struct {
    Reg32 CR1;
    Reg32 CR2;
    Reg32 OAR1;
    Reg32 OAR2;
    Reg32 TIMINGR;
    Reg32 TIMEOUTR;
    Reg32 ISR;
    Reg32 ICR;
    Reg32 PECR;
    Reg32 RXDR;
    Reg32 TXDR;
    Reg32 AUTOCR;
} I2C_TypeDef;

typedef struct {
    Reg32 CFGR1;
    Reg32 CFGR2;
    Reg32 CFGR3;
    Reg32 CR;
    Reg32 IMR;
    Reg32 SR;
    Reg32 ICR;
    Reg32 TX_ORDSETR;
    Reg32 TX_PAYSZR;
    Reg32 TXDR;
    Reg32 RX_ORDSETR;
    Reg32 RX_PAYSZR;
    Reg32 RXDR;
    Reg32 RX_ORDEXTR1;
    Reg32 RX_ORDEXTR2;
} UCPD_TypeDef;
// GPDMA1: the controller's global registers; the sixteen channels follow at
// 0x50 + 0x80 * n (GPDMA1_Channel0 ... GPDMA1_Channel15).
typedef struct {
    Reg32 SECCFGR;
    Reg32 PRIVCFGR;
    Reg32 RCFGLOCKR;
    Reg32 MISR;
    Reg32 SMISR;
} DMA_TypeDef;

// One GPDMA channel. The address registers (linked-list base, source,
// destination) are written from a uintptr_t; the words of a linked-list item
// in memory are 32 bits wide on both forms (see the virtual board's header).
typedef struct {
    // CLBAR holds the upper half of the linked-list addresses and CLLR the lower half for the next
    // item, so all items of one list share a 64 KiB region.
    RegAddr CLBAR;
    uint32_t RESERVED0[2];
    Reg32 CFCR;
    Reg32 CSR;
    Reg32 CCR;
    uint32_t RESERVED1[10];
    Reg32 CTR1;
    Reg32 CTR2;
    Reg32 CBR1;
    RegAddr CSAR;
    RegAddr CDAR;
    Reg32 CTR3;
    Reg32 CBR2;
    uint32_t RESERVED2[8];
    // On the chip, where each field is one 32-bit word, the channel block spans 0x80 bytes, the
    // stride that GPDMA1_CHANNEL_OFFSET uses.
    Reg32 CLLR;
} DMA_Channel_TypeDef;

// Channel n sits at 0x50 + 0x80 × n from the controller base, so channel 3 is at 0x1D0 and channel
// 15 at 0x7D0.
#define GPDMA1_CHANNEL_OFFSET(n) (0x50UL + 0x80UL * (n))

typedef struct {
    Reg32 CR1;
    Reg32 CR2;
    Reg32 CFG1;
    Reg32 CFG2;
    Reg32 IER;
    Reg32 SR;
    Reg32 IFCR;
    Reg32 AUTOCR;
    // The data registers take 8-, 16- and 32-bit accesses: a store of N
    // bytes pushes N bytes of frames into the FIFO (data packing), a load
    // pops as many.
    union {
        Reg32 TXDR;
        Reg16 TXDR16;
        Reg8 TXDR8;
    };
    uint32_t RESERVED0[3];
    union {
        Reg32 RXDR;
        Reg16 RXDR16;
        Reg8 RXDR8;
    };
    uint32_t RESERVED1[3];
    Reg32 CRCPOLY;
    Reg32 TXCRC;
    Reg32 RXCRC;
    Reg32 UDRDR;
} SPI_TypeDef;

// OCTOSPI1: the data register takes 8-, 16- and 32-bit stores; a store of N
// bytes queues N bytes, lowest address first.
typedef struct {
    Reg32 CR;
    uint32_t RESERVED0;
    Reg32 DCR1;
    Reg32 DCR2;
    Reg32 DCR3;
    Reg32 DCR4;
    uint32_t RESERVED1[2];
    Reg32 SR;
    Reg32 FCR;
    uint32_t RESERVED2[6];
    // DLR holds the transfer length less one. AR holds the address, and CCR, TCR and IR set the
    // phases of the command.
    Reg32 DLR;
    uint32_t RESERVED3;
    Reg32 AR;
    uint32_t RESERVED4;
    union {
        Reg32 DR;
        Reg16 DR16;
        Reg8 DR8;
    };
    uint32_t RESERVED5[43];
    Reg32 CCR;
    uint32_t RESERVED6;
    Reg32 TCR;
    uint32_t RESERVED7;
    Reg32 IR;
    uint32_t RESERVED8[3];
    Reg32 ABR;
    uint32_t RESERVED9[3];
    Reg32 LPTR;
} OCTOSPI_TypeDef;

// One PCR per OCTOSPI I/O port routes that port's pins to an OCTOSPI instance.
typedef struct {
    Reg32 CR;
    Reg32 PCR[8];
} OCTOSPIM_TypeDef;

// The counter runs at the input clock divided by PSC + 1 and wraps after ARR, so PSC 159 on a 160
// MHz input ticks at 1 MHz.
typedef struct {
    Reg32 CR1;
    Reg32 CR2;
    Reg32 SMCR;
    Reg32 DIER;
    Reg32 SR;
    Reg32 EGR;
    Reg32 CCMR1;
    Reg32 CCMR2;
    Reg32 CCER;
    Reg32 CNT;
    Reg32 PSC;
    Reg32 ARR;
    Reg32 RCR;
    Reg32 CCR1;
    Reg32 CCR2;
    Reg32 CCR3;
    Reg32 CCR4;
    Reg32 BDTR;
} TIM_TypeDef;

#define FLASH_SIZE_DEFAULT 0x400000UL
// FLASHSIZE_BASE holds the size in KiB as 16 bits, so 0x0800 gives 2048 << 10 = 2 MiB. A read of
// 0xFFFF falls back to the 4 MiB default. The macro reads memory each time it is used.
#define FLASH_SIZE                                                                     \
    (((*((const uint16_t*)FLASHSIZE_BASE)) == 0xFFFFU) ? FLASH_SIZE_DEFAULT            \
                                                       : (((uint32_t)(*((const uint16_t*)FLASHSIZE_BASE)) & 0xFFFFU) << 10U))
// Two banks, each half the flash.
#define FLASH_BANK_SIZE (FLASH_SIZE >> 1)
#define FLASH_PAGE_SIZE 0x2000U
// Pages per bank: 4 MiB / 8 KiB = 512 pages, halved to 256.
#define FLASH_PAGE_NB ((FLASH_SIZE / FLASH_PAGE_SIZE) / 2U)

// Flash controller keys.
#define FLASH_KEY1 0x45670123U
#define FLASH_KEY2 0xCDEF89ABU
#define FLASH_OPTKEY1 0x08192A3BU
#define FLASH_OPTKEY2 0x4C5D6E7FU

// Instances are compared as pointers; UART4 and UART5 pass only IS_UART_INSTANCE.
#define IS_USART_INSTANCE(INSTANCE) \
    (((INSTANCE) == USART1) || ((INSTANCE) == USART2) || ((INSTANCE) == USART3) || ((INSTANCE) == USART6))
#define IS_UART_INSTANCE(INSTANCE)                                                                             \
    (((INSTANCE) == USART1) || ((INSTANCE) == USART2) || ((INSTANCE) == USART3) || ((INSTANCE) == UART4) || \
     ((INSTANCE) == UART5) || ((INSTANCE) == USART6))
