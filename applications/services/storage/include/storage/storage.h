// The storage API: every file access in the firmware goes through the storage
// service, which owns the SD card and runs in its own thread. Each call here
// queues one request to that thread and blocks until it has been carried out;
// there is no time-out on this path.
//
// Paths are absolute and begin with "/ext" (the card's main volume), "/bkp"
// (its small backup volume, read-only once mounted) or one of the per-
// application aliases "/data" and "/assets", which the service rewrites to
// "/ext/apps_data/<appid>" and "/ext/apps_assets/<appid>".
//
// The service publishes its instance in the record registry under
// RECORD_STORAGE; clients open that record to get the Storage*.
#pragma once

#include <mivo/core/mivo_string.h>
#include <mivo/core/pubsub.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

typedef struct Storage Storage;
// A handle for one open file or directory; owned by the caller.
typedef struct File File;

typedef enum : uint8_t {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef enum : uint8_t {
    FSAM_READ = 1,
    FSAM_WRITE = 2,
    FSAM_READ_WRITE = 3,
} FS_AccessMode;

typedef enum : uint8_t {
    FSOM_OPEN_EXISTING = 1,  // the file must exist
    FSOM_OPEN_ALWAYS = 2,    // open, creating it if missing
    FSOM_OPEN_APPEND = 4,    // open or create, position at the end
    FSOM_CREATE_NEW = 8,     // create; FSE_EXIST if it exists
    FSOM_CREATE_ALWAYS = 16, // create, or empty an existing file
} FS_OpenMode;

typedef enum : uint8_t {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

#define FSF_DIRECTORY 1

typedef struct {
    uint8_t flags;  // FSF_DIRECTORY
    uint64_t size;  // bytes
} FileInfo;

typedef enum : uint8_t {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

// Card and volume information.
typedef struct {
    SDFsType fs_type;
    uint32_t kb_total;      // KiB, rounded down to a multiple of 512
    uint32_t kb_free;       // KiB, rounded down to a multiple of 512
    uint16_t cluster_size;  // sectors per cluster
    uint16_t sector_size;   // bytes
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

typedef enum : uint8_t {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

// Published on the service's hub (storage_get_pubsub) once for every close
// the service processes.
typedef struct {
    StorageEventType type;
} StorageEvent;

// The bit with which an opener waiting for a path in use is woken.
#define StorageEventFlagFileClose 1

// ---- error texts -------------------------------------------------------------
const char* filesystem_api_error_get_desc(FS_Error error_id);
const char* storage_error_get_desc(FS_Error error_id);

bool file_info_is_dir(const FileInfo* file_info);

// ---- handles (no request unless said) ----------------------------------------
File* storage_file_alloc(Storage* storage);
// Closes the handle first if it is open.
void storage_file_free(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
int32_t storage_file_get_internal_error(File* file);
const char* storage_file_get_error_desc(File* file);
MivoPubSub* storage_get_pubsub(Storage* storage);

// ---- files ---------------------------------------------------------------------
// Waits while another handle holds the path in a conflicting way (a writer,
// or any handle for a writer). A handle whose open failed still counts as
// open to the caller: close or free it.
bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool storage_file_close(File* file);
// Any size: split into requests of at most 65535 bytes.
size_t storage_file_read(File* file, void* buff, size_t to_read);
size_t storage_file_write(File* file, const void* buff, size_t to_write);
// One request each; a count of 0 sends nothing.
uint16_t storage_file_read_underlying(File* file, void* buff, uint16_t bytes_to_read);
uint16_t storage_file_write_underlying(File* file, const void* buff, uint16_t bytes_to_write);
// From the start, or forwards from the current position.
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
// Cuts the file at the current position.
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_sync(File* file);
bool storage_file_eof(File* file);
// A regular file exists at the path (a directory does not count).
bool storage_file_exists(Storage* storage, const char* path);

// ---- directories -----------------------------------------------------------------
bool storage_dir_open(File* file, const char* path);
bool storage_dir_close(File* file);
// Next entry; false with FSE_NOT_EXIST at the end. fileinfo and name may be
// null; name_length is the size of name in bytes (the name is cut to fit).
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
bool storage_dir_rewind(File* file);

// ---- common operations -------------------------------------------------------------
FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo);
// A file or an empty directory.
FS_Error storage_common_remove(Storage* storage, const char* path);
// One directory; the parent must exist.
FS_Error storage_common_mkdir(Storage* storage, const char* path);
// True when the directory exists afterwards (created now or before).
bool storage_simply_mkdir(Storage* storage, const char* path);
// Moves or renames a file or directory within one volume.
FS_Error storage_common_rename(Storage* storage, const char* old_path, const char* new_path);
// RTC seconds of the last change made through the service on that volume.
FS_Error storage_common_timestamp(Storage* storage, const char* path, uint32_t* timestamp);
FS_Error storage_common_fs_info(Storage* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space,
                                bool* is_read_only);
// Rewrites an alias in place and creates the application's data directory.
void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, MivoString* path);
bool storage_common_equivalent_path(Storage* storage, const char* path1, const char* path2);
bool storage_common_is_subdir(Storage* storage, const char* parent, const char* child);
// The first of filename, filename1, filename2 ... (with the extension) that
// does not exist in dirname; the result has neither directory nor extension.
void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename,
                               const char* fileextension, MivoString* nextfilename, uint8_t max_len);
// Flushes every file open for writing and stops the service; later calls
// never return. Used before a reboot.
void storage_common_shutdown(Storage* storage);

// ---- card operations ---------------------------------------------------------------
FS_Error storage_sd_format(Storage* storage, const char* path);
// Repartitions and formats the whole card; path must be "/".
FS_Error storage_sd_make_filesystem(Storage* storage, const char* path);
FS_Error storage_sd_mount(Storage* storage, const char* path);
FS_Error storage_sd_unmount(Storage* storage, const char* path);
FS_Error storage_sd_status(Storage* storage, const char* path);
FS_Error storage_sd_info(Storage* storage, const char* path, SDInfo* info);
void storage_backup_set_readonly(Storage* storage, bool readonly);

#ifdef __cplusplus
}
#endif
