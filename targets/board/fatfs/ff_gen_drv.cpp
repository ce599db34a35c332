// The engine's disk calls, dispatched to the registered drivers, and the
// engine's clock for file times.
#include <fatfs/ff_gen_drv.h>
#include <mivo_hal/mivo_hal_rtc.h>

namespace {

// initialized records a successful disk_initialize so the driver is not initialized twice.
struct DriverSlot {
    const Diskio_drvTypeDef* driver;
    uint8_t lun;
    bool initialized;
};

// Slots fill in order and are never released, so a drive number is its slot index.
DriverSlot g_drivers[FATFS_MAX_DRIVERS];
uint8_t g_driver_count;

// Unregistered drive numbers give null, which the callers turn into STA_NOINIT or RES_PARERR.
const DriverSlot* slot(BYTE pdrv) {
    return pdrv < g_driver_count ? &g_drivers[pdrv] : nullptr;
}

}  // namespace

extern "C" {

uint8_t fatfs_link_driver(const Diskio_drvTypeDef* driver, char* path, uint8_t lun) {
    // With both slots taken the call fails and leaves path untouched.
    if (g_driver_count >= FATFS_MAX_DRIVERS) return 1;
    uint8_t number = g_driver_count++;
    g_drivers[number] = {driver, lun, false};
    // The slot index becomes the drive digit, so the second registration writes "1:/".
    path[0] = static_cast<char>('0' + number);
    path[1] = ':';
    path[2] = '/';
    path[3] = '\0';
    return 0;
}

uint8_t fatfs_get_attached_drivers_nbr(void) {
    return g_driver_count;
}

DSTATUS disk_initialize(BYTE pdrv) {
    if (pdrv >= g_driver_count) return STA_NOINIT;
    DriverSlot* s = &g_drivers[pdrv];
    // Once a drive is initialized, later calls return 0 without reaching the driver.
    if (s->initialized) return 0;
    DSTATUS status = s->driver->disk_initialize(s->lun);
    // Set only when the status lacks STA_NOINIT, so a failed initialization is retried on the next
    // call.
    s->initialized = (status & STA_NOINIT) == 0;
    return status;
}

DSTATUS disk_status(BYTE pdrv) {
    const DriverSlot* s = slot(pdrv);
    return s ? s->driver->disk_status(s->lun) : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    const DriverSlot* s = slot(pdrv);
    return s ? s->driver->disk_read(s->lun, buff, sector, count) : RES_PARERR;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    const DriverSlot* s = slot(pdrv);
    return s ? s->driver->disk_write(s->lun, buff, sector, count) : RES_PARERR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    const DriverSlot* s = slot(pdrv);
    return s ? s->driver->disk_ioctl(s->lun, cmd, buff) : RES_PARERR;
}

// File times come from the RTC, so they follow the board's wall clock. FAT
// time counts years from 1980 in 7 bits and seconds in steps of two.
DWORD get_fattime(void) {
    DateTime now;
    mivo_hal_rtc_get_datetime(&now);
    // Year 2025 becomes 45; years before 1980 become 0, and years after 2107 become 127.
    unsigned year = now.year < 1980 ? 0 : now.year - 1980;
    if (year > 127) year = 127;
    // Bits 31-25 hold the year, 24-21 the month, 20-16 the day, 15-11 the hour, 10-5 the minute
    // and 4-0 the seconds halved, so second 59 is stored as 29.
    return (static_cast<DWORD>(year) << 25) | (static_cast<DWORD>(now.month) << 21) |
           (static_cast<DWORD>(now.dayofmonth) << 16) | (static_cast<DWORD>(now.hour) << 11) |
           (static_cast<DWORD>(now.minute) << 5) | (static_cast<DWORD>(now.second) >> 1);
}
}
