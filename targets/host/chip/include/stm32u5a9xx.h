// STM32U5A9 device header of the virtual board.
//
// Register block types, instances, interrupt numbers and bit fields with the
// reference manual's names, so that driver code reads as it does on the chip.
// Differences a driver author must know:
//  - peripheral instances (USART2, RCC, ...) and their *_BASE macros are host
//    addresses of model-backed blocks, not the chip's bus addresses;
//  - the memories the firmware reads directly (flash, the system area with OTP,
//    unique id and flash size, backup SRAM) sit at the chip's own addresses when
//    the host allows it; FLASH_BASE, OTP_BASE, FLASHSIZE_BASE, UID_BASE and
//    BKPSRAM_BASE always give the address actually in use;
//  - flash is read-only to the firmware; only the flash controller model
//    writes it.
#pragma once

#include <stdint.h>

#include "stm32u5xx_bits.h"
#include "vantrel_chip_blocks.h"
#include "vantrel_reg.h"

#include "stm32u5a9xx_irqn.h"

#include "core_cm33.h"
#include "system_stm32u5xx.h"

#include "stm32u5a9xx_blocks.h"

// ---- instances ------------------------------------------------------------
#define VANTREL_INSTANCE(type, slot) ((type*)VANTREL_BLOCK_PTR(slot))
#define RCC VANTREL_INSTANCE(RCC_TypeDef, VANTREL_BLOCK_RCC)
#define PWR VANTREL_INSTANCE(PWR_TypeDef, VANTREL_BLOCK_PWR)
#define RTC VANTREL_INSTANCE(RTC_TypeDef, VANTREL_BLOCK_RTC)
#define TAMP VANTREL_INSTANCE(TAMP_TypeDef, VANTREL_BLOCK_TAMP)
#define FLASH VANTREL_INSTANCE(FLASH_TypeDef, VANTREL_BLOCK_FLASH)
#define USART1 VANTREL_INSTANCE(USART_TypeDef, VANTREL_BLOCK_USART1)
#define USART2 VANTREL_INSTANCE(USART_TypeDef, VANTREL_BLOCK_USART2)
#define USART3 VANTREL_INSTANCE(USART_TypeDef, VANTREL_BLOCK_USART3)
#define UART4 VANTREL_INSTANCE(USART_TypeDef, VANTREL_BLOCK_UART4)
#define UART5 VANTREL_INSTANCE(USART_TypeDef, VANTREL_BLOCK_UART5)
#define USART6 VANTREL_INSTANCE(USART_TypeDef, VANTREL_BLOCK_USART6)
#define GPIOA VANTREL_INSTANCE(GPIO_TypeDef, VANTREL_BLOCK_GPIOA)
#define GPIOB VANTREL_INSTANCE(GPIO_TypeDef, VANTREL_BLOCK_GPIOB)
#define GPIOC VANTREL_INSTANCE(GPIO_TypeDef, VANTREL_BLOCK_GPIOC)
#define GPIOD VANTREL_INSTANCE(GPIO_TypeDef, VANTREL_BLOCK_GPIOD)
#define GPIOE VANTREL_INSTANCE(GPIO_TypeDef, VANTREL_BLOCK_GPIOE)
#define GPIOF VANTREL_INSTANCE(GPIO_TypeDef, VANTREL_BLOCK_GPIOF)
#define GPIOG VANTREL_INSTANCE(GPIO_TypeDef, VANTREL_BLOCK_GPIOG)
#define GPIOH VANTREL_INSTANCE(GPIO_TypeDef, VANTREL_BLOCK_GPIOH)
#define GPIOI VANTREL_INSTANCE(GPIO_TypeDef, VANTREL_BLOCK_GPIOI)
#define GPIOJ VANTREL_INSTANCE(GPIO_TypeDef, VANTREL_BLOCK_GPIOJ)
#define RNG VANTREL_INSTANCE(RNG_TypeDef, VANTREL_BLOCK_RNG)
#define SYSCFG VANTREL_INSTANCE(SYSCFG_TypeDef, VANTREL_BLOCK_SYSCFG)
#define DBGMCU VANTREL_INSTANCE(DBGMCU_TypeDef, VANTREL_BLOCK_DBGMCU)
#define ICACHE VANTREL_INSTANCE(ICACHE_TypeDef, VANTREL_BLOCK_ICACHE)
#define EXTI VANTREL_INSTANCE(EXTI_TypeDef, VANTREL_BLOCK_EXTI)
#define SAI1 VANTREL_INSTANCE(SAI_TypeDef, VANTREL_BLOCK_SAI1)
#define SAI1_Block_A ((SAI_Block_TypeDef*)(VANTREL_BLOCK_ADDR(VANTREL_BLOCK_SAI1) + 0x04))
#define SAI1_Block_B ((SAI_Block_TypeDef*)(VANTREL_BLOCK_ADDR(VANTREL_BLOCK_SAI1) + 0x24))
#define SDMMC1 VANTREL_INSTANCE(SDMMC_TypeDef, VANTREL_BLOCK_SDMMC1)
#define I2C1 VANTREL_INSTANCE(I2C_TypeDef, VANTREL_BLOCK_I2C1)
#define UCPD1 VANTREL_INSTANCE(UCPD_TypeDef, VANTREL_BLOCK_UCPD1)
#define SPI1 VANTREL_INSTANCE(SPI_TypeDef, VANTREL_BLOCK_SPI1)
#define SPI2 VANTREL_INSTANCE(SPI_TypeDef, VANTREL_BLOCK_SPI2)
#define GPDMA1 VANTREL_INSTANCE(DMA_TypeDef, VANTREL_BLOCK_GPDMA1)
#define OCTOSPI1 VANTREL_INSTANCE(OCTOSPI_TypeDef, VANTREL_BLOCK_OCTOSPI1)
#define OCTOSPIM VANTREL_INSTANCE(OCTOSPIM_TypeDef, VANTREL_BLOCK_OCTOSPIM)
#define TIM5 VANTREL_INSTANCE(TIM_TypeDef, VANTREL_BLOCK_TIM5)
#define TIM8 VANTREL_INSTANCE(TIM_TypeDef, VANTREL_BLOCK_TIM8)
#define GPDMA1_Channel(n) ((DMA_Channel_TypeDef*)(VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPDMA1) + GPDMA1_CHANNEL_OFFSET(n)))

#define RCC_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_RCC)
#define PWR_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_PWR)
#define RTC_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_RTC)
#define TAMP_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_TAMP)
#define FLASH_R_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_FLASH)
#define USART1_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_USART1)
#define USART2_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_USART2)
#define USART3_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_USART3)
#define UART4_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_UART4)
#define UART5_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_UART5)
#define USART6_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_USART6)
#define GPIOA_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPIOA)
#define GPIOB_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPIOB)
#define GPIOC_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPIOC)
#define GPIOD_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPIOD)
#define GPIOE_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPIOE)
#define GPIOF_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPIOF)
#define GPIOG_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPIOG)
#define GPIOH_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPIOH)
#define GPIOI_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPIOI)
#define GPIOJ_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPIOJ)
#define RNG_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_RNG)
#define SYSCFG_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_SYSCFG)
#define DBGMCU_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_DBGMCU)
#define ICACHE_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_ICACHE)
#define EXTI_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_EXTI)
#define SAI1_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_SAI1)
#define SDMMC1_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_SDMMC1)
#define I2C1_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_I2C1)
#define UCPD1_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_UCPD1)
#define SPI1_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_SPI1)
#define SPI2_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_SPI2)
#define GPDMA1_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_GPDMA1)
#define OCTOSPI1_R_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_OCTOSPI1)
#define OCTOSPIM_R_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_OCTOSPIM)
#define TIM5_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_TIM5)
#define TIM8_BASE VANTREL_BLOCK_ADDR(VANTREL_BLOCK_TIM8)

// GPDMA linked-list items are 32-bit words in memory on both forms, while
// buffers and registers live at host addresses here. The GPDMA model takes a
// 32-bit address word of an item as the low half of a host address: one that
// lands in the register block space names a register, any other takes its
// upper half from the channel's linked-list base (CLBAR). Items and the
// buffers they name therefore share one 4 GiB region, as the firmware's data
// always does.

// ---- memories -------------------------------------------------------------
// The chip's own addresses; the virtual board maps its memories there when it
// can. The *_BASE macros below always give the address in use.
#define VANTREL_FLASH_ADDR 0x08000000UL
#define VANTREL_SYSTEM_AREA_ADDR 0x0BFA0000UL  // OTP, package, unique id, flash size
#define VANTREL_BKPSRAM_ADDR 0x40036400UL
#define VANTREL_FLASH_BYTES 0x00400000UL
#define VANTREL_OTP_BYTES 0x200UL
#define VANTREL_BKPSRAM_BYTES 0x800UL

extern "C" {
extern uintptr_t vantrel_chip_flash_base;
extern uintptr_t vantrel_chip_system_base;
extern uintptr_t vantrel_chip_bkpsram_base;
}

// Programming data for the flash memory: a 64-bit store at a flash address
// while the controller's PG bit is set. On the chip a plain volatile store;
// here the firmware's view of the flash is read-only and the store goes to the
// flash controller model instead.
extern "C" void vantrel_flash_write64(uintptr_t address, uint64_t value);

#define FLASH_BASE (vantrel_chip_flash_base)
#define FLASH_BASE_NS FLASH_BASE
#define OTP_BASE (vantrel_chip_system_base)
#define FLASH_OTP_BASE OTP_BASE
#define FLASH_OTP_SIZE VANTREL_OTP_BYTES
#define PACKAGE_BASE (vantrel_chip_system_base + 0x500UL)
#define UID_BASE (vantrel_chip_system_base + 0x700UL)
#define FLASHSIZE_BASE (vantrel_chip_system_base + 0x7A0UL)
#define BKPSRAM_BASE (vantrel_chip_bkpsram_base)
#define BKPSRAM_BASE_NS BKPSRAM_BASE
#define BKPSRAM_SIZE VANTREL_BKPSRAM_BYTES
#define SRAM1_BASE 0x20000000UL
#define SRAM4_BASE 0x28000000UL
#define SYSTEM_MEMORY_BASE 0x0BF90000UL

