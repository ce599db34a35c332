// The non-volatile record lives in the battery-backed SRAM, so it survives
// resets but not a drained backup battery: an invalid record is reset quietly
// at early boot and reported once the log port exists.
#include <mivo_hal/mivo_hal_nvm.h>

#include <string.h>

#include "hal_common.h"
#include "mivo_hal_nvm_storage.h"

#define TAG "MivoHalNvm"

// The record persists in backup SRAM across firmware builds, so its size must not change.
static_assert(sizeof(MivoHalNvmData) == 24, "record layout is fixed");

namespace {

// Set in mivo_hal_nvm_init_early and read in mivo_hal_nvm_init to issue the delayed warning.
bool nvm_was_reset;

MivoHalNvmData* nvm_data(void) {
    return reinterpret_cast<MivoHalNvmData*>(mivo_hal_nvm_storage_address());
}

}  // namespace

extern "C" {

// The power interface clock must run before PWR is written. The backup regulator and backup-domain
// write access must be on before the record is read or reset. The debug flag then keeps the
// debugger attached in stop and standby and raises the log level.
void mivo_hal_nvm_init_early(void) {
    SET_BIT(RCC->AHB3ENR, RCC_AHB3ENR_PWREN);
    while (!READ_BIT(RCC->AHB3ENR, RCC_AHB3ENR_PWREN)) {
    }
    SET_BIT(RCC->AHB1ENR, RCC_AHB1ENR_BKPSRAMEN);
    SET_BIT(PWR->BDCR1, PWR_BDCR1_BREN);
    while (!READ_BIT(PWR->BDCR1, PWR_BDCR1_BREN)) {
    }
    SET_BIT(PWR->DBPR, PWR_DBPR_DBP);
    while (!READ_BIT(PWR->DBPR, PWR_DBPR_DBP)) {
    }

    nvm_was_reset = false;
    if (!mivo_hal_nvm_is_valid()) {
        mivo_hal_nvm_reset();
        nvm_was_reset = true;
    }

    if (mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug)) {
        SET_BIT(DBGMCU->CR, DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY);
        mivo_log_set_level(MivoLogLevelDebug);
    } else {
        CLEAR_BIT(DBGMCU->CR, DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY);
        mivo_log_set_level(MivoLogLevelDefault);
    }
}

void mivo_hal_nvm_init(void) {
    if (nvm_was_reset) MIVO_LOG_W(TAG, "Data was reset");
    MIVO_LOG_I(TAG, "Init OK");
}

bool mivo_hal_nvm_is_valid(void) {
    const MivoHalNvmData* data = nvm_data();
    return data->header.magic == MIVO_HAL_NVM_MAGIC && data->header.version == MIVO_HAL_NVM_VERSION;
}

// memset also clears the padding and any field not set below.
void mivo_hal_nvm_reset(void) {
    MivoHalNvmData* data = nvm_data();
    memset(data, 0, sizeof(*data));
    data->header.magic = MIVO_HAL_NVM_MAGIC;
    data->header.version = MIVO_HAL_NVM_VERSION;
    data->flags = 0;
    data->boot_mode = MivoHalNvmBootModeNormal;
}

// flag is a bit index: flag 3 tests mask 0x8. Indexes of 32 or more return false instead of
// shifting past the word.
bool mivo_hal_nvm_is_flag_set(uint32_t flag) {
    if (flag >= 32) return false;
    return (nvm_data()->flags & (1U << flag)) != 0;
}

MivoHalNvmBootMode mivo_hal_nvm_get_boot_mode(void) {
    return static_cast<MivoHalNvmBootMode>(nvm_data()->boot_mode);
}

}  // extern "C"
