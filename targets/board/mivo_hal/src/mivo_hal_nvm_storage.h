// Where the record lives: the first bytes of the backup SRAM.
#pragma once

#include "hal_common.h"

inline uintptr_t mivo_hal_nvm_storage_address(void) {
    return static_cast<uintptr_t>(BKPSRAM_BASE);
}
