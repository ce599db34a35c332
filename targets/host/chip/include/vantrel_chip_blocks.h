// Where the register blocks of the virtual board live.
//
// Every block gets a 4 KiB slot in one host array; a register cell finds its
// model from the slot its address falls in and its offset from the slot start.
// Slots below VANTREL_BLOCK_FIRST_EXTERNAL belong to the chip models; the
// others are handed out to device models that add their own blocks
// (chip_block_attach in chip.h).
#pragma once

#include <stdint.h>

enum VantrelChipBlock {
    VANTREL_BLOCK_SYSTICK = 0,
    VANTREL_BLOCK_NVIC,
    VANTREL_BLOCK_SCB,
    VANTREL_BLOCK_MPU,
    VANTREL_BLOCK_DCB,
    VANTREL_BLOCK_DWT,
    VANTREL_BLOCK_RCC,
    VANTREL_BLOCK_PWR,
    VANTREL_BLOCK_RTC,
    VANTREL_BLOCK_TAMP,
    VANTREL_BLOCK_FLASH,
    VANTREL_BLOCK_USART1,
    VANTREL_BLOCK_USART2,
    VANTREL_BLOCK_USART3,
    VANTREL_BLOCK_UART4,
    VANTREL_BLOCK_UART5,
    VANTREL_BLOCK_USART6,
    VANTREL_BLOCK_GPIOA,
    VANTREL_BLOCK_GPIOB,
    VANTREL_BLOCK_GPIOC,
    VANTREL_BLOCK_GPIOD,
    VANTREL_BLOCK_GPIOE,
    VANTREL_BLOCK_GPIOF,
    VANTREL_BLOCK_GPIOG,
    VANTREL_BLOCK_GPIOH,
    VANTREL_BLOCK_GPIOI,
    VANTREL_BLOCK_GPIOJ,
    VANTREL_BLOCK_RNG,
    VANTREL_BLOCK_SYSCFG,
    VANTREL_BLOCK_DBGMCU,
    VANTREL_BLOCK_ICACHE,
    VANTREL_BLOCK_EXTI,
    VANTREL_BLOCK_SAI1,
    VANTREL_BLOCK_SDMMC1,
    VANTREL_BLOCK_I2C1,
    VANTREL_BLOCK_UCPD1,
    VANTREL_BLOCK_SPI1,
    VANTREL_BLOCK_SPI2,
    VANTREL_BLOCK_GPDMA1,
    VANTREL_BLOCK_OCTOSPI1,
    VANTREL_BLOCK_OCTOSPIM,
    VANTREL_BLOCK_TIM5,
    VANTREL_BLOCK_TIM8,
    VANTREL_BLOCK_FIRST_EXTERNAL = 64,
    VANTREL_BLOCK_COUNT = 128,
};

#define VANTREL_BLOCK_SIZE 4096u

extern "C" unsigned char vantrel_chip_space[VANTREL_BLOCK_COUNT * 4096u];

// The pointer to a block (instances use it); VANTREL_BLOCK_ADDR is its address as a number.
#define VANTREL_BLOCK_PTR(slot) ((void*)&vantrel_chip_space[(slot) * VANTREL_BLOCK_SIZE])
#define VANTREL_BLOCK_ADDR(slot) ((uintptr_t)VANTREL_BLOCK_PTR(slot))
