// The generic driver layer under the FAT engine: block-device drivers are
// registered one per physical drive, in order, and the engine's disk calls
// for drive N go to the N-th registered driver with that registration's
// logical unit number.
#pragma once

#include <diskio.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    DSTATUS (*disk_initialize)(BYTE lun);
    DSTATUS (*disk_status)(BYTE lun);
    DRESULT (*disk_read)(BYTE lun, BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*disk_write)(BYTE lun, const BYTE* buff, LBA_t sector, UINT count);
    DRESULT (*disk_ioctl)(BYTE lun, BYTE cmd, void* buff);
} Diskio_drvTypeDef;

#define FATFS_MAX_DRIVERS 2

// Registers `driver` as the next drive and writes its root into `path`
// ("0:/" for the first registration, "1:/" for the second; at least 4
// bytes). 0 on success, 1 when every slot is taken.
uint8_t fatfs_link_driver(const Diskio_drvTypeDef* driver, char* path, uint8_t lun);
uint8_t fatfs_get_attached_drivers_nbr(void);

#ifdef __cplusplus
}
#endif
