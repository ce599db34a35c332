// What every board-support source needs: the core runtime and the register
// definitions of the chip.
#pragma once

#include <mivo/core.h>
#include <stm32u5xx.h>
