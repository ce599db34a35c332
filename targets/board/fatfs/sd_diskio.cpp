// The card driver of the FAT engine: every block goes through the SD/MMC
// host, which has finished a write (the card is out of programming) by the
// time it returns, so a sync has nothing left to do.
#include <fatfs/sd_diskio.h>
#include <mivo_hal/mivo_hal_sdmmc.h>

namespace {

DSTATUS driver_initialize(BYTE lun) {
    (void)lun;
    return 0;
}

DSTATUS driver_status(BYTE lun) {
    (void)lun;
    return mivo_hal_sd_alive() ? 0 : STA_NOINIT;
}

DRESULT driver_read(BYTE lun, BYTE* buff, LBA_t sector, UINT count) {
    (void)lun;
    return mivo_hal_sdmmc_read_blocks(buff, sector, count, SD_FATFS_TIMEOUT_MS) ? RES_OK : RES_ERROR;
}

DRESULT driver_write(BYTE lun, const BYTE* buff, LBA_t sector, UINT count) {
    (void)lun;
    return mivo_hal_sdmmc_write_blocks(buff, sector, count, SD_FATFS_TIMEOUT_MS) ? RES_OK : RES_ERROR;
}

DRESULT driver_ioctl(BYTE lun, BYTE cmd, void* buff) {
    (void)lun;
    if (!mivo_hal_sd_alive()) return RES_NOTRDY;
    MivoHalSdInfo info;
    mivo_hal_sdmmc_get_card_info(&info);
    switch (cmd) {
    case CTRL_SYNC: return RES_OK;
    case GET_SECTOR_COUNT: *static_cast<LBA_t*>(buff) = info.logical_block_count; return RES_OK;
    case GET_SECTOR_SIZE: *static_cast<WORD*>(buff) = static_cast<WORD>(info.logical_block_size); return RES_OK;
    // In sectors; the logical block size, so a card reports 512.
    case GET_BLOCK_SIZE: *static_cast<DWORD*>(buff) = info.logical_block_size; return RES_OK;
    default: return RES_PARERR;
    }
}

}  // namespace

extern "C" {

const Diskio_drvTypeDef sd_fatfs_driver = {
    driver_initialize, driver_status, driver_read, driver_write, driver_ioctl,
};

uint8_t fatfs_init(char* path, uint8_t lun) {
    return fatfs_link_driver(&sd_fatfs_driver, path, lun);
}
}
