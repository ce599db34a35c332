// The SD card backend: both volumes of the card as FAT engine volumes
// ("0:/" the backup partition, "1:/" the main one), the translation of
// engine results into FS_Error, card information, formatting and
// repartitioning.
#include <fatfs/sd_diskio.h>
#include <ff.h>
#include <mivo_hal/mivo_hal_sdmmc.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "storage_i.h"
#include "storage_processing_i.h"

#define TAG "StorageExt"

namespace {

// Size of the work buffer handed to f_mkfs and f_fdisk. Each call allocates a fresh block and
// frees it right after.
constexpr UINT kWorkAreaSize = 512;
// Sector size assumed by every byte and KiB computation below; it is not read from the card.
constexpr DWORD kSectorSize = 512;
constexpr LBA_t kBackupSectors = 0x80000;  // 256 MiB
// The smallest main volume worth making: what the formatter needs for the
// smallest exFAT volume it builds.
constexpr LBA_t kMinMainSectors = 0x1000;
constexpr const char* kLabel = "Vantrel SD";

// Per-volume backend data kept in StorageData::data: the engine's volume object, and the drive
// path used for every volume-wide call.
struct SDData {
    FATFS* fs;
    char* path;  // "0:/" or "1:/"
};

SDData* sd_data(StorageData* storage) {
    return static_cast<SDData*>(storage->data);
}

FS_Error storage_ext_parse_error(FRESULT result) {
    // Several engine results share one FS_Error. A missing file, a missing path and a volume
    // without a file system all come back as FSE_NOT_EXIST. Every result not listed, such as disk
    // errors, timeouts or locks, becomes FSE_INTERNAL.
    switch (result) {
    case FR_OK: return FSE_OK;
    case FR_NOT_READY: return FSE_NOT_READY;
    case FR_NO_FILE:
    case FR_NO_PATH:
    case FR_NO_FILESYSTEM: return FSE_NOT_EXIST;
    case FR_EXIST: return FSE_EXIST;
    case FR_INVALID_OBJECT:
    case FR_INVALID_PARAMETER: return FSE_INVALID_PARAMETER;
    case FR_DENIED: return FSE_DENIED;
    case FR_INVALID_NAME: return FSE_INVALID_NAME;
    default: return FSE_INTERNAL;
    }
}

bool set_result(File* file, FRESULT result) {
    // The raw engine code is kept beside the mapped error, so results that map to the same
    // FS_Error can still be told apart. Returns true only for FR_OK.
    file->internal_error_id = result;
    file->error_id = storage_ext_parse_error(result);
    return file->error_id == FSE_OK;
}

FIL* file_object(StorageData* storage, File* file) {
    // The engine object lives in the handle's registry entry, so the handle must be registered for
    // this lookup to succeed.
    return static_cast<FIL*>(storage_get_storage_file_data(file, storage));
}

DIR* dir_object(StorageData* storage, File* file) {
    return static_cast<DIR*>(storage_get_storage_file_data(file, storage));
}

void fill_info(const FILINFO* entry, FileInfo* fileinfo) {
    // Only the size and the directory flag are carried over; the other attributes and the
    // timestamps are dropped.
    fileinfo->size = entry->fsize;
    fileinfo->flags = (entry->fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
}

// ---- files ----------------------------------------------------------------------------
bool storage_ext_file_open(StorageData* storage, File* file, const char* path, FS_AccessMode access_mode,
                           FS_OpenMode open_mode) {
    // The service's access-mode bits are passed through as the engine's read/write bits. Only
    // those two bits survive the mask, and each open-mode flag adds its engine counterpart.
    BYTE mode = access_mode & (FA_READ | FA_WRITE);
    if (open_mode & FSOM_OPEN_ALWAYS) mode |= FA_OPEN_ALWAYS;
    if (open_mode & FSOM_OPEN_APPEND) mode |= FA_OPEN_APPEND;
    if (open_mode & FSOM_CREATE_NEW) mode |= FA_CREATE_NEW;
    if (open_mode & FSOM_CREATE_ALWAYS) mode |= FA_CREATE_ALWAYS;
    FIL* fil = static_cast<FIL*>(malloc(sizeof(FIL)));
    // The object is attached before f_open, so the handle must already have its registry entry
    // here.
    storage_set_storage_file_data(file, fil, storage);
    bool ok = set_result(file, f_open(fil, path, mode));
    if (!ok) {
        // Nothing stays registered after a failed open, so nothing would
        // ever close this object.
        storage_set_storage_file_data(file, nullptr, storage);
        free(fil);
    }
    return ok;
}

bool storage_ext_file_close(StorageData* storage, File* file) {
    FIL* fil = file_object(storage, file);
    // A handle whose object is null, because it was already closed or its open failed, reports
    // FR_INVALID_OBJECT, which maps to FSE_INVALID_PARAMETER. free(nullptr) does nothing.
    bool ok = set_result(file, fil ? f_close(fil) : FR_INVALID_OBJECT);
    free(fil);
    // Clearing the pointer sends a second close down the null path above. The registry entry
    // itself stays until the caller pops it.
    storage_set_storage_file_data(file, nullptr, storage);
    return ok;
}

uint32_t storage_ext_file_read(StorageData* storage, File* file, void* buff, uint32_t bytes_to_read) {
    UINT read = 0;
    // The byte count is returned even when the engine fails, so a short count must be checked
    // against error_id.
    set_result(file, f_read(file_object(storage, file), buff, bytes_to_read, &read));
    return read;
}

uint32_t storage_ext_file_write(StorageData* storage, File* file, const void* buff, uint32_t bytes_to_write) {
    UINT written = 0;
    set_result(file, f_write(file_object(storage, file), buff, bytes_to_write, &written));
    return written;
}

bool storage_ext_file_seek(StorageData* storage, File* file, uint32_t offset, bool from_start) {
    FIL* fil = file_object(storage, file);
    // The offset is unsigned, so a relative seek can only move forward. For example, a position of
    // 100 with offset 20 gives a target of 120.
    FSIZE_t target = from_start ? offset : f_tell(fil) + static_cast<FSIZE_t>(offset);
    return set_result(file, f_lseek(fil, target));
}

uint64_t storage_ext_file_tell(StorageData* storage, File* file) {
    // f_tell only reads the position held in the engine object and reports no result, so the error
    // is simply reset; size and eof below work the same way.
    file->error_id = FSE_OK;
    return f_tell(file_object(storage, file));
}

bool storage_ext_file_truncate(StorageData* storage, File* file) {
    return set_result(file, f_truncate(file_object(storage, file)));
}

uint64_t storage_ext_file_size(StorageData* storage, File* file) {
    file->error_id = FSE_OK;
    return f_size(file_object(storage, file));
}

bool storage_ext_file_sync(StorageData* storage, File* file) {
    return set_result(file, f_sync(file_object(storage, file)));
}

bool storage_ext_file_eof(StorageData* storage, File* file) {
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    return f_eof(file_object(storage, file)) != 0;
}

// ---- directories ------------------------------------------------------------------------
bool storage_ext_dir_open(StorageData* storage, File* file, const char* path) {
    DIR* dir = static_cast<DIR*>(malloc(sizeof(DIR)));
    storage_set_storage_file_data(file, dir, storage);
    bool ok = set_result(file, f_opendir(dir, path));
    if (!ok) {
        storage_set_storage_file_data(file, nullptr, storage);
        free(dir);
    }
    return ok;
}

bool storage_ext_dir_close(StorageData* storage, File* file) {
    DIR* dir = dir_object(storage, file);
    bool ok = set_result(file, dir ? f_closedir(dir) : FR_INVALID_OBJECT);
    free(dir);
    storage_set_storage_file_data(file, nullptr, storage);
    return ok;
}

bool storage_ext_dir_read(StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    // FILINFO holds a 766-byte name: keep it off the service's stack.
    FILINFO* entry = static_cast<FILINFO*>(malloc(sizeof(FILINFO)));
    bool ok = set_result(file, f_readdir(dir_object(storage, file), entry));
    if (ok) {
        if (fileinfo) fill_info(entry, fileinfo);
        if (name && name_length > 0) {
            // One byte is kept for the terminator. For example, with name_length 8 and the entry
            // name "document.txt", the copy is the 7 bytes "documen" followed by '\0'.
            size_t length = storage_bounded_length(entry->fname, name_length - 1u);
            memcpy(name, entry->fname, length);
            name[length] = '\0';
        }
        // An empty name is the engine's end-of-directory mark. It is reported as FSE_NOT_EXIST
        // with false, while internal_error_id stays FR_OK, and the caller's name buffer gets an
        // empty string.
        if (entry->fname[0] == '\0') {
            file->error_id = FSE_NOT_EXIST;
            ok = false;
        }
    }
    free(entry);
    return ok;
}

bool storage_ext_dir_rewind(StorageData* storage, File* file) {
    // A null FILINFO makes f_readdir rewind the directory to its first entry.
    return set_result(file, f_readdir(dir_object(storage, file), nullptr));
}

// ---- common -------------------------------------------------------------------------------
FS_Error storage_ext_common_stat(StorageData* storage, const char* path, FileInfo* fileinfo) {
    (void)storage;
    FILINFO* entry = static_cast<FILINFO*>(malloc(sizeof(FILINFO)));
    FRESULT result = f_stat(path, entry);
    if (result == FR_OK && fileinfo) fill_info(entry, fileinfo);
    free(entry);
    return storage_ext_parse_error(result);
}

FS_Error storage_ext_common_remove(StorageData* storage, const char* path) {
    (void)storage;
    return storage_ext_parse_error(f_unlink(path));
}

FS_Error storage_ext_common_mkdir(StorageData* storage, const char* path) {
    (void)storage;
    return storage_ext_parse_error(f_mkdir(path));
}

FS_Error storage_ext_common_rename(StorageData* storage, const char* old_path, const char* new_path) {
    (void)storage;
    // The engine takes the new name without a volume prefix.
    const char* colon = strchr(new_path, ':');
    return storage_ext_parse_error(f_rename(old_path, colon ? colon + 1 : new_path));
}

FS_Error storage_ext_common_fs_info(StorageData* storage, const char* path, uint64_t* total_space,
                                    uint64_t* free_space) {
    (void)path;
    SDData* data = sd_data(storage);
    DWORD free_clusters = 0;
    FATFS* fs = nullptr;
    // The volume is chosen by data->path, not by the given path. fs is set to the engine's volume
    // object, which holds the cluster counts.
    FRESULT result = f_getfree(data->path, &free_clusters, &fs);
    if (result == FR_OK) {
        uint64_t cluster_bytes = static_cast<uint64_t>(fs->csize) * kSectorSize;
        // The first two FAT entries do not describe clusters. For example, with csize 64 and
        // n_fatent 1002, there are 1000 clusters of 32768 bytes, so 32,768,000 bytes.
        if (total_space) *total_space = static_cast<uint64_t>(fs->n_fatent - 2) * cluster_bytes;
        if (free_space) *free_space = static_cast<uint64_t>(free_clusters) * cluster_bytes;
    }
    return storage_ext_parse_error(result);
}

bool storage_ext_common_equivalent_path(const char* path1, const char* path2) {
    // FAT names ignore case, so "/ext/A.txt" and "/ext/a.TXT" count as the same path.
    return strcasecmp(path1, path2) == 0;
}

// ---- card ------------------------------------------------------------------------------------
FS_Error storage_ext_mount_proxy(StorageData* storage) {
    // These wrappers give the table the same mount and unmount code that outside callers use,
    // including the status updates.
    return storage_ext_mount(storage);
}

FS_Error storage_ext_unmount_proxy(StorageData* storage) {
    return storage_ext_unmount(storage);
}

FS_Error storage_ext_format(StorageData* storage) {
    SDData* data = sd_data(storage);
    void* work = malloc(kWorkAreaSize);
    FRESULT result = f_mkfs(data->path, FM_ANY, 0, work, kWorkAreaSize);
    free(work);
    // The status follows progress: NotAccessible if formatting fails, NoFS if only labeling fails,
    // NotMounted if only the mount fails, and OK after all three succeed.
    storage->status = StorageStatusNotAccessible;
    if (result != FR_OK) return storage_ext_parse_error(result);

    storage->status = StorageStatusNoFS;
    // The label goes to the volume just formatted: "1:Vantrel SD".
    char label[40];
    // Only the drive number and colon are copied. The 40-byte buffer holds those 2 bytes, kLabel
    // and the terminator.
    size_t prefix = 2;  // "N:"
    memcpy(label, data->path, prefix);
    strcpy(label + prefix, kLabel);
    result = f_setlabel(label);
    if (result != FR_OK) return storage_ext_parse_error(result);

    storage->status = StorageStatusNotMounted;
    // Option 1 mounts at once, so a volume the engine cannot read fails here rather than on first
    // use.
    result = f_mount(data->fs, data->path, 1);
    if (result == FR_OK) storage->status = StorageStatusOK;
    return storage_ext_parse_error(result);
}

SDFsType fs_type_of(BYTE fs_type) {
    switch (fs_type) {
    case FS_FAT12: return FST_FAT12;
    case FS_FAT16: return FST_FAT16;
    case FS_FAT32: return FST_FAT32;
    case FS_EXFAT: return FST_EXFAT;
    default: return FST_UNKNOWN;
    }
}

FS_Error storage_ext_info(StorageData* storage, SDInfo* info) {
    SDData* data = sd_data(storage);
    // Zeroing first leaves every field that could not be read at 0.
    memset(info, 0, sizeof(*info));
    // Space figures are read only after the label is read. The returned error reflects only these
    // engine calls, not the card query below.
    FRESULT result = f_getlabel(data->path, info->label, nullptr);
    if (result == FR_OK) {
        DWORD free_clusters = 0;
        FATFS* fs = nullptr;
        result = f_getfree(data->path, &free_clusters, &fs);
        if (result == FR_OK) {
            // Sector counts can pass 2^32 bytes many times over: 64 bits.
            uint64_t total_sectors = static_cast<uint64_t>(fs->n_fatent - 2) * fs->csize;
            uint64_t free_sectors = static_cast<uint64_t>(free_clusters) * fs->csize;
            info->fs_type = fs_type_of(fs->fs_type);
            // Each 512-byte sector is half a KiB, and the division happens first, so the result is
            // rounded down to a multiple of 512 KiB. For example, 2,000,000 sectors gives 1953 ×
            // 512 = 999,936.
            info->kb_total = static_cast<uint32_t>((total_sectors / 1024) * 512);
            info->kb_free = static_cast<uint32_t>((free_sectors / 1024) * 512);
            info->cluster_size = fs->csize;
            info->sector_size = kSectorSize;
        }
    }
    MivoHalSdInfo card;
    // Card identity is filled whenever the card answers, even if the file system calls above
    // failed.
    if (mivo_hal_sdmmc_get_card_info(&card)) {
        info->manufacturer_id = card.manufacturer_id;
        memcpy(info->oem_id, card.oem_id, sizeof(info->oem_id));
        memcpy(info->product_name, card.product_name, sizeof(info->product_name));
        info->product_revision_major = card.product_revision_major;
        info->product_revision_minor = card.product_revision_minor;
        info->product_serial_number = card.product_serial_number;
        info->manufacturing_month = card.manufacturing_month;
        info->manufacturing_year = card.manufacturing_year;
    }
    return storage_ext_parse_error(result);
}

const char* storage_ext_prefix(StorageData* storage) {
    return sd_data(storage)->path;
}

// The initializers are positional, so their order must match the member order of FS_Api and its
// four sub-tables.
const FS_Api fs_api = {
    {storage_ext_file_open, storage_ext_file_close, storage_ext_file_read, storage_ext_file_write,
     storage_ext_file_seek, storage_ext_file_tell, storage_ext_file_truncate, storage_ext_file_size,
     storage_ext_file_sync, storage_ext_file_eof},
    {storage_ext_dir_open, storage_ext_dir_close, storage_ext_dir_read, storage_ext_dir_rewind},
    {storage_ext_common_stat, storage_ext_common_remove, storage_ext_common_mkdir, storage_ext_common_fs_info,
     storage_ext_common_equivalent_path, storage_ext_common_rename},
    {storage_ext_mount_proxy, storage_ext_unmount_proxy, storage_ext_format, storage_ext_info, storage_ext_prefix},
};

}  // namespace

extern "C" {

void storage_ext_init(StorageData* storage, uint8_t logical_unit_number) {
    SDData* data = static_cast<SDData*>(malloc(sizeof(SDData)));
    data->fs = static_cast<FATFS*>(malloc(sizeof(FATFS)));
    // Four bytes hold a drive path of the form "N:/" and its terminator.
    data->path = static_cast<char*>(malloc(4));
    storage->data = data;
    storage->fs_api = &fs_api;
    fatfs_init(data->path, logical_unit_number);
}

int storage_ext_init_bsp(void) {
    // Turns the HAL's boolean into a status code: 0 on success, 1 on failure.
    return mivo_hal_sdmmc_init_card() ? 0 : 1;
}

FS_Error storage_ext_mount(StorageData* storage) {
    SDData* data = sd_data(storage);
    // The status becomes OK only on success. A failed mount leaves the previous status unchanged.
    FS_Error error = storage_ext_parse_error(f_mount(data->fs, data->path, 1));
    if (error == FSE_OK) storage->status = StorageStatusOK;
    return error;
}

FS_Error storage_ext_unmount(StorageData* storage) {
    SDData* data = sd_data(storage);
    // A null volume object unregisters the volume. Option 0 means the engine does no disk access
    // here.
    FS_Error error = storage_ext_parse_error(f_mount(nullptr, data->path, 0));
    if (error == FSE_OK) storage->status = StorageStatusNotReady;
    return error;
}

FS_Error storage_ext_mk_partititons(void) {
    LBA_t total = 0;
    // Physical drive 0 is the whole card, before it is split into partitions.
    DRESULT disk = disk_ioctl(0, GET_SECTOR_COUNT, &total);
    if (disk != RES_OK) {
        mivo_log_print_format(MivoLogLevelError, TAG, "disk_ioctl failed: %d", (int)disk);
        return FSE_INTERNAL;
    }
    // A card that cannot hold the backup partition and a usable main volume
    // would leave a wrapped-around size for the second partition.
    if (total < kBackupSectors + kMinMainSectors) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Card too small for partitions: %lu sectors",
                              (unsigned long)total);
        return FSE_INTERNAL;
    }
    // The backup partition has a fixed size, and the main partition takes the rest. For example, a
    // card of 0x1000000 sectors gets 0x80000 and 0xF80000.
    LBA_t partitions[4] = {kBackupSectors, total - kBackupSectors, 0, 0};
    void* work = malloc(kWorkAreaSize);
    FRESULT result = f_fdisk(0, partitions, work);
    free(work);
    if (result != FR_OK) {
        mivo_log_print_format(MivoLogLevelError, TAG, "f_fdisk failed: %d", (int)result);
        return storage_ext_parse_error(result);
    }
    work = malloc(kWorkAreaSize);
    // Both volumes are formatted as exFAT, each with its own work buffer. If the second format
    // fails, the backup volume stays formatted.
    result = f_mkfs("0:/", FM_EXFAT, 0, work, kWorkAreaSize);
    free(work);
    if (result != FR_OK) {
        mivo_log_print_format(MivoLogLevelError, TAG, "f_mkfs \"0:/\" failed: %d", (int)result);
        return storage_ext_parse_error(result);
    }
    work = malloc(kWorkAreaSize);
    result = f_mkfs("1:/", FM_EXFAT, 0, work, kWorkAreaSize);
    free(work);
    if (result != FR_OK) {
        mivo_log_print_format(MivoLogLevelError, TAG, "f_mkfs \"1:/\" failed: %d", (int)result);
        return storage_ext_parse_error(result);
    }
    return FSE_OK;
}
}
