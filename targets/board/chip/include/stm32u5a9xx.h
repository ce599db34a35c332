// STM32U5A9 device header, chip form.
//
// The register layouts, bit fields and interrupt numbers are shared with the
// virtual board's form (targets/board/device); this file supplies what differs:
// a register is a volatile word, and every instance and memory sits at its
// bus address (non-secure aliases; the updater runs without TrustZone).
#pragma once

#include <stdint.h>

#include "stm32u5xx_bits.h"

// Volatile, so every read and write of a register field reaches the bus and is neither merged nor
// dropped.
typedef volatile uint32_t Reg32;
typedef volatile uint16_t Reg16;
typedef volatile uint8_t Reg8;
typedef volatile uint32_t RegAddr;  // a DMA address register

#include "register_access.h"

#include "stm32u5a9xx_irqn.h"

#include "core_cm33.h"
#include "system_stm32u5xx.h"

// ---- memories -------------------------------------------------------------
#define VANTREL_FLASH_ADDR 0x08000000UL
// One base for the one-time-programmable area and the device information words placed after it.
#define VANTREL_SYSTEM_AREA_ADDR 0x0BFA0000UL  // OTP, package, unique id, flash size
#define VANTREL_BKPSRAM_ADDR 0x40036400UL
// 0x400000 bytes is 4 MiB of flash.
#define VANTREL_FLASH_BYTES 0x00400000UL
// 0x200 is 512 OTP bytes and 0x800 is 2048 backup SRAM bytes.
#define VANTREL_OTP_BYTES 0x200UL
#define VANTREL_BKPSRAM_BYTES 0x800UL

// Programming data for the flash memory: a 64-bit store at a flash address
// while the controller's PG bit is set (the virtual board routes it to its
// flash controller model).
static inline void vantrel_flash_write64(uintptr_t address, uint64_t value) {
    *(volatile uint64_t*)address = value;
}

#define FLASH_BASE VANTREL_FLASH_ADDR
// The non-secure names equal the plain ones because only one alias exists in this build.
#define FLASH_BASE_NS FLASH_BASE
#define OTP_BASE VANTREL_SYSTEM_AREA_ADDR
#define FLASH_OTP_BASE OTP_BASE
#define FLASH_OTP_SIZE VANTREL_OTP_BYTES
// Offsets inside the system area: package at 0x0BFA0500, unique id at 0x0BFA0700 and flash size at
// 0x0BFA07A0.
#define PACKAGE_BASE (VANTREL_SYSTEM_AREA_ADDR + 0x500UL)
#define UID_BASE (VANTREL_SYSTEM_AREA_ADDR + 0x700UL)
#define FLASHSIZE_BASE (VANTREL_SYSTEM_AREA_ADDR + 0x7A0UL)
#define BKPSRAM_BASE VANTREL_BKPSRAM_ADDR
#define BKPSRAM_BASE_NS BKPSRAM_BASE
#define BKPSRAM_SIZE VANTREL_BKPSRAM_BYTES
// SRAM1 at 0x20000000, the start of the image's RAM per the startup file.
#define SRAM1_BASE 0x20000000UL
#define SRAM4_BASE 0x28000000UL
#define SYSTEM_MEMORY_BASE 0x0BF90000UL

#include "stm32u5a9xx_blocks.h"

// ---- bus addresses --------------------------------------------------------
#define PERIPH_BASE 0x40000000UL
// Bus bases as offsets from 0x40000000: APB2 at 0x40010000, AHB2 at 0x42020000, APB3 at
// 0x46000000, AHB3 at 0x46020000.
#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x00010000UL)
#define AHB1PERIPH_BASE (PERIPH_BASE + 0x00020000UL)
#define AHB2PERIPH_BASE (PERIPH_BASE + 0x02020000UL)
#define APB3PERIPH_BASE (PERIPH_BASE + 0x06000000UL)
#define AHB3PERIPH_BASE (PERIPH_BASE + 0x06020000UL)

// Each instance is an offset on its bus; USART2 is 0x40000000 + 0x4400 = 0x40004400.
#define USART2_BASE (APB1PERIPH_BASE + 0x4400UL)
#define USART3_BASE (APB1PERIPH_BASE + 0x4800UL)
#define UART4_BASE (APB1PERIPH_BASE + 0x4C00UL)
#define UART5_BASE (APB1PERIPH_BASE + 0x5000UL)
#define USART6_BASE (APB1PERIPH_BASE + 0x6400UL)
#define USART1_BASE (APB2PERIPH_BASE + 0x3800UL)
// The flash controller's registers at 0x40022000, not the flash memory at FLASH_BASE.
#define FLASH_R_BASE (AHB1PERIPH_BASE + 0x2000UL)
#define ICACHE_BASE (AHB1PERIPH_BASE + 0x10400UL)
// GPIO ports follow one another 0x400 apart: GPIOC is 0x42020000 + 0x800 = 0x42020800.
#define GPIOA_BASE (AHB2PERIPH_BASE + 0x0000UL)
#define GPIOB_BASE (AHB2PERIPH_BASE + 0x0400UL)
#define GPIOC_BASE (AHB2PERIPH_BASE + 0x0800UL)
#define GPIOD_BASE (AHB2PERIPH_BASE + 0x0C00UL)
#define GPIOE_BASE (AHB2PERIPH_BASE + 0x1000UL)
#define GPIOF_BASE (AHB2PERIPH_BASE + 0x1400UL)
#define GPIOG_BASE (AHB2PERIPH_BASE + 0x1800UL)
#define GPIOH_BASE (AHB2PERIPH_BASE + 0x1C00UL)
#define GPIOI_BASE (AHB2PERIPH_BASE + 0x2000UL)
#define GPIOJ_BASE (AHB2PERIPH_BASE + 0x2400UL)
// RNG lands at 0x42020000 + 0xA0800 = 0x420C0800.
#define RNG_BASE (AHB2PERIPH_BASE + 0xA0800UL)
#define SDMMC1_BASE (AHB2PERIPH_BASE + 0xA8000UL)
#define I2C1_BASE (APB1PERIPH_BASE + 0x5400UL)
#define UCPD1_BASE (APB1PERIPH_BASE + 0xDC00UL)
#define SPI1_BASE (APB2PERIPH_BASE + 0x3000UL)
#define SPI2_BASE (APB1PERIPH_BASE + 0x3800UL)
#define GPDMA1_BASE (AHB1PERIPH_BASE + 0x0000UL)
// OCTOSPI1's registers at 0x420D1400 and its I/O manager at 0x420C4000.
#define OCTOSPI1_R_BASE (AHB2PERIPH_BASE + 0xB1400UL)
#define OCTOSPIM_R_BASE (AHB2PERIPH_BASE + 0xA4000UL)
#define TIM5_BASE (APB1PERIPH_BASE + 0x0C00UL)
#define TIM8_BASE (APB2PERIPH_BASE + 0x3400UL)
// SYSCFG at 0x46000400 on APB3.
#define SYSCFG_BASE (APB3PERIPH_BASE + 0x0400UL)
#define RTC_BASE (APB3PERIPH_BASE + 0x7800UL)
#define TAMP_BASE (APB3PERIPH_BASE + 0x7C00UL)
// PWR at 0x46020800 and RCC at 0x46020C00 on AHB3.
#define PWR_BASE (AHB3PERIPH_BASE + 0x0800UL)
#define RCC_BASE (AHB3PERIPH_BASE + 0x0C00UL)
#define EXTI_BASE (AHB3PERIPH_BASE + 0x2000UL)
#define SAI1_BASE (APB2PERIPH_BASE + 0x5400UL)
// The two audio blocks sit inside SAI1's range: SAI1 is at 0x40015400, so block A is at 0x40015404
// and block B at 0x40015424.
#define SAI1_Block_A_BASE (SAI1_BASE + 0x004UL)
#define SAI1_Block_B_BASE (SAI1_BASE + 0x024UL)
// In the processor's private peripheral region, not on a peripheral bus.
#define DBGMCU_BASE 0xE0044000UL

// Typed pointers over the layouts from stm32u5a9xx_blocks.h and stm32u5xx_bits.h.
#define RCC ((RCC_TypeDef*)RCC_BASE)
#define PWR ((PWR_TypeDef*)PWR_BASE)
#define RTC ((RTC_TypeDef*)RTC_BASE)
#define TAMP ((TAMP_TypeDef*)TAMP_BASE)
// FLASH names the controller registers; the memory itself is FLASH_BASE.
#define FLASH ((FLASH_TypeDef*)FLASH_R_BASE)
#define USART1 ((USART_TypeDef*)USART1_BASE)
#define USART2 ((USART_TypeDef*)USART2_BASE)
#define USART3 ((USART_TypeDef*)USART3_BASE)
#define UART4 ((USART_TypeDef*)UART4_BASE)
#define UART5 ((USART_TypeDef*)UART5_BASE)
#define USART6 ((USART_TypeDef*)USART6_BASE)
#define GPIOA ((GPIO_TypeDef*)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef*)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef*)GPIOC_BASE)
#define GPIOD ((GPIO_TypeDef*)GPIOD_BASE)
#define GPIOE ((GPIO_TypeDef*)GPIOE_BASE)
#define GPIOF ((GPIO_TypeDef*)GPIOF_BASE)
#define GPIOG ((GPIO_TypeDef*)GPIOG_BASE)
#define GPIOH ((GPIO_TypeDef*)GPIOH_BASE)
#define GPIOI ((GPIO_TypeDef*)GPIOI_BASE)
#define GPIOJ ((GPIO_TypeDef*)GPIOJ_BASE)
#define RNG ((RNG_TypeDef*)RNG_BASE)
#define SYSCFG ((SYSCFG_TypeDef*)SYSCFG_BASE)
#define DBGMCU ((DBGMCU_TypeDef*)DBGMCU_BASE)
#define ICACHE ((ICACHE_TypeDef*)ICACHE_BASE)
#define EXTI ((EXTI_TypeDef*)EXTI_BASE)
#define SAI1 ((SAI_TypeDef*)SAI1_BASE)
// These alias parts of SAI1's register range, so the block pointers and SAI1 overlap.
#define SAI1_Block_A ((SAI_Block_TypeDef*)SAI1_Block_A_BASE)
#define SAI1_Block_B ((SAI_Block_TypeDef*)SAI1_Block_B_BASE)
#define SDMMC1 ((SDMMC_TypeDef*)SDMMC1_BASE)
#define I2C1 ((I2C_TypeDef*)I2C1_BASE)
#define UCPD1 ((UCPD_TypeDef*)UCPD1_BASE)
#define SPI1 ((SPI_TypeDef*)SPI1_BASE)
#define SPI2 ((SPI_TypeDef*)SPI2_BASE)
#define GPDMA1 ((DMA_TypeDef*)GPDMA1_BASE)
// A channel's address is the controller base plus GPDMA1_CHANNEL_OFFSET(n) from the shared layout
// header.
#define GPDMA1_Channel(n) ((DMA_Channel_TypeDef*)(GPDMA1_BASE + GPDMA1_CHANNEL_OFFSET(n)))
#define OCTOSPI1 ((OCTOSPI_TypeDef*)OCTOSPI1_R_BASE)
#define OCTOSPIM ((OCTOSPIM_TypeDef*)OCTOSPIM_R_BASE)
#define TIM5 ((TIM_TypeDef*)TIM5_BASE)
#define TIM8 ((TIM_TypeDef*)TIM8_BASE)
