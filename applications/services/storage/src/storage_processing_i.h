// Request processing helpers shared by the service's start-up and the
// request loop.
#pragma once

#include "storage_i.h"

#ifdef __cplusplus
extern "C" {
#endif

// ST_EXT for "/ext" and "/ext/...", ST_BKP for "/bkp" and "/bkp/...",
// ST_MAX for anything else ("/extra", "/e").
StorageType storage_get_type_by_path(const char* path);
// Rewrites "/data..." and "/assets..." for the caller's application; with
// create_folders the application's data directory is made if missing.
void storage_process_alias(Storage* app, MivoString* path, MivoThreadId thread_id, bool create_folders);
FS_Error storage_process_common_stat(Storage* app, const MivoString* path, FileInfo* fileinfo);
FS_Error storage_process_common_mkdir(Storage* app, const MivoString* path);
FS_Error storage_process_common_fs_info(Storage* app, const char* path, uint64_t* total_space, uint64_t* free_space);

// ---- the SD card backend ----------------------------------------------------------
// Sets up one volume on the card: logical unit 0 is the backup volume, 1 the
// main volume (call in that order).
void storage_ext_init(StorageData* storage, uint8_t logical_unit_number);
// Brings up the card: 0 on success, 1 on failure.
int storage_ext_init_bsp(void);
FS_Error storage_ext_mount(StorageData* storage);
FS_Error storage_ext_unmount(StorageData* storage);
// Repartitions the whole card (256 MiB backup + the rest) and formats both
// volumes exFAT. Nothing is mounted or labelled.
FS_Error storage_ext_mk_partititons(void);

#ifdef __cplusplus
}
#endif
