// The non-volatile record at the start of the backup SRAM: boot mode and
// option flags that survive resets.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIVO_HAL_NVM_MAGIC 0xB00B0005U
#define MIVO_HAL_NVM_VERSION 1U

typedef enum {
    MivoHalNvmFlagDebug = 0,
    MivoHalNvmFlagDetailedFilename = 1,
    MivoHalNvmFlagStorageFormatInternal = 2,
    MivoHalNvmFlagRebootIntoShippingMode = 3,
    MivoHalNvmFlagCount = 4,
} MivoHalNvmFlag;

typedef enum {
    MivoHalNvmBootModeNormal = 0,
    MivoHalNvmBootModeUpdate = 1,
} MivoHalNvmBootMode;

typedef struct {
    uint32_t magic;
    uint32_t version;
} MivoHalNvmHeader;

// 24 bytes, little-endian, at the start of the backup SRAM.
typedef struct {
    MivoHalNvmHeader header;
    uint32_t flags;
    uint8_t boot_mode;
    uint8_t reserved[3];
    uint32_t fault_data;
    uint32_t switch_pos;
} MivoHalNvmData;

void mivo_hal_nvm_init_early(void);
void mivo_hal_nvm_init(void);
bool mivo_hal_nvm_is_valid(void);
void mivo_hal_nvm_reset(void);
bool mivo_hal_nvm_is_flag_set(uint32_t flag);
MivoHalNvmBootMode mivo_hal_nvm_get_boot_mode(void);

#ifdef __cplusplus
}
#endif
