// Device header of the virtual board's STM32U5 (an STM32U5A9).
#pragma once

#ifndef STM32U5A9xx
#define STM32U5A9xx
#endif

#include "stm32u5a9xx.h"

#define IS_USART_INSTANCE(INSTANCE) \
    (((INSTANCE) == USART1) || ((INSTANCE) == USART2) || ((INSTANCE) == USART3) || ((INSTANCE) == USART6))
#define IS_UART_INSTANCE(INSTANCE)                                                                             \
    (((INSTANCE) == USART1) || ((INSTANCE) == USART2) || ((INSTANCE) == USART3) || ((INSTANCE) == UART4) || \
     ((INSTANCE) == UART5) || ((INSTANCE) == USART6))
