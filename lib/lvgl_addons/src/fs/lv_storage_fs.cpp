// File-system driver of the graphics library over the storage API. A file
// handle is a storage File; a directory handle is a File opened as a
// directory. Reads and writes report the count actually moved and leave
// short counts to the caller, which checks them.
#include <lvgl_addons/lv_storage_fs.h>

#include <mivo/core.h>
#include <storage/storage.h>

// Filled by lv_storage_driver_init. Its user_data holds the storage record that every callback's
// File is allocated from.
lv_fs_drv_t lv_storage_fs_driver;

namespace {

// Storage calls report only success or failure, so every failure becomes LV_FS_RES_HW_ERR.
lv_fs_res_t lv_storage_fs_convert_res(bool ok) {
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

Storage* driver_storage(lv_fs_drv_t* drv) {
    return static_cast<Storage*>(drv->user_data);
}

// Opens existing files only, never creating one. Any mode other than plain read opens read-write.
// On failure the File is freed and null is returned.
void* lv_storage_fs_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc(driver_storage(drv));
    FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if (!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

// The File is freed even when the close fails, so the handle is dead after this call either way.
lv_fs_res_t lv_storage_fs_close(lv_fs_drv_t* drv, void* file_p) {
    (void)drv;
    File* file = static_cast<File*>(file_p);
    bool ok = storage_file_close(file);
    storage_file_free(file);
    return lv_storage_fs_convert_res(ok);
}

// Always reports OK. End of file or an error shows up only as a short or zero count in *br.
lv_fs_res_t lv_storage_fs_read(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br) {
    (void)drv;
    *br = (uint32_t)storage_file_read(static_cast<File*>(file_p), buf, btr);
    return LV_FS_RES_OK;
}

lv_fs_res_t lv_storage_fs_write(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    (void)drv;
    *bw = (uint32_t)storage_file_write(static_cast<File*>(file_p), buf, btw);
    return LV_FS_RES_OK;
}

// Builds an absolute target first. SEEK_CUR only adds pos forward. SEEK_END counts pos back from
// the end, clamped at 0: with size 100, pos 30 gives 70 and pos 150 gives 0. A target above 32
// bits is refused.
lv_fs_res_t lv_storage_fs_seek(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence) {
    (void)drv;
    File* file = static_cast<File*>(file_p);
    uint64_t target = pos;
    if (whence == LV_FS_SEEK_CUR) {
        target = storage_file_tell(file) + pos;
    } else if (whence == LV_FS_SEEK_END) {
        uint64_t size = storage_file_size(file);
        target = pos <= size ? size - pos : 0;
    }
    if (target > UINT32_MAX) return LV_FS_RES_HW_ERR;
    return lv_storage_fs_convert_res(storage_file_seek(file, (uint32_t)target, true));
}

lv_fs_res_t lv_storage_fs_tell(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p) {
    (void)drv;
    *pos_p = (uint32_t)storage_file_tell(static_cast<File*>(file_p));
    return LV_FS_RES_OK;
}

void* lv_storage_fs_dir_open(lv_fs_drv_t* drv, const char* path) {
    File* dir = storage_file_alloc(driver_storage(drv));
    if (!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

lv_fs_res_t lv_storage_fs_dir_read(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len) {
    (void)drv;
    // The name buffer length is clamped to the 16 bits the storage call takes.
    uint16_t length = fn_len > UINT16_MAX ? UINT16_MAX : (uint16_t)fn_len;
    return lv_storage_fs_convert_res(storage_dir_read(static_cast<File*>(rddir_p), nullptr, fn, length));
}

lv_fs_res_t lv_storage_fs_dir_close(lv_fs_drv_t* drv, void* rddir_p) {
    (void)drv;
    File* dir = static_cast<File*>(rddir_p);
    // As in close, the File is freed whatever the result.
    bool ok = storage_dir_close(dir);
    storage_file_free(dir);
    return lv_storage_fs_convert_res(ok);
}

}  // namespace

// Must run after lv_init. The storage record opened here is kept in user_data and is not closed in
// this code.
void lv_storage_driver_init(void) {
    lv_fs_drv_init(&lv_storage_fs_driver);
    lv_storage_fs_driver.letter = 'C';
    // A cache size of 0 means the library keeps no read cache of its own, so each read goes to
    // storage.
    lv_storage_fs_driver.cache_size = 0;
    lv_storage_fs_driver.ready_cb = nullptr;
    lv_storage_fs_driver.open_cb = lv_storage_fs_open;
    lv_storage_fs_driver.close_cb = lv_storage_fs_close;
    lv_storage_fs_driver.read_cb = lv_storage_fs_read;
    lv_storage_fs_driver.write_cb = lv_storage_fs_write;
    lv_storage_fs_driver.seek_cb = lv_storage_fs_seek;
    lv_storage_fs_driver.tell_cb = lv_storage_fs_tell;
    lv_storage_fs_driver.dir_open_cb = lv_storage_fs_dir_open;
    lv_storage_fs_driver.dir_read_cb = lv_storage_fs_dir_read;
    lv_storage_fs_driver.dir_close_cb = lv_storage_fs_dir_close;
    lv_storage_fs_driver.user_data = mivo_record_open(RECORD_STORAGE);
    lv_fs_drv_register(&lv_storage_fs_driver);
}
