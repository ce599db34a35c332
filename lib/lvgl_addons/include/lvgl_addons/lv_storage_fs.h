// The graphics library's file-system driver over the storage service: drive
// 'C' (also the library's drive for paths without a letter), so fonts and
// images under "/ext" reach the storage API unchanged.
#pragma once

#include <lvgl.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens the "storage" record (held for the whole run) and registers the
// driver. Call once, after lv_init.
void lv_storage_driver_init(void);

// The driver record (its user data is the storage record).
extern lv_fs_drv_t lv_storage_fs_driver;

#ifdef __cplusplus
}
#endif
