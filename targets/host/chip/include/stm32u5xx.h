// Device header of the virtual board's STM32U5 (an STM32U5A9).
#pragma once

#ifndef STM32U5A9xx
#define STM32U5A9xx
#endif

#include "stm32u5a9xx.h"
