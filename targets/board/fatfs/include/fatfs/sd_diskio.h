// The SD card as the FAT engine's block device, through the SD/MMC host.
// Both volumes live on the same card, so the logical unit is ignored.
#pragma once

#include <fatfs/ff_gen_drv.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const Diskio_drvTypeDef sd_fatfs_driver;

// Time-out of one block transfer on the card.
#define SD_FATFS_TIMEOUT_MS 10000

// Registers the card driver for a volume and writes the volume root into
// `path` (4 bytes): "0:/" for the first call, "1:/" for the second.
uint8_t fatfs_init(char* path, uint8_t lun);

#ifdef __cplusplus
}
#endif
