// Device header of the STM32U5A9 for the chip build: the registers are plain
// volatile words at the reference manual's addresses.
#pragma once

#ifndef STM32U5A9xx
#define STM32U5A9xx
#endif

#include "stm32u5a9xx.h"
