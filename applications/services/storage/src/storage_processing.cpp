// Request processing in the storage thread: path aliases, the volume of a
// path, the registry checks (conflicting opens, the read-only backup volume,
// busy volumes) and the calls into the backend.
//
// Only this thread touches the volumes, their registries and the backend, so
// nothing here is locked; the message queue serialises all clients.
#include <string.h>

#include "storage_i.h"
#include "storage_processing_i.h"

#define TAG "StorageProcessing"

namespace {

// Both volume prefixes are exactly this long, so storage_get_type_by_path compares exactly these
// bytes and cstr_storage_path drops exactly this many from a client path.
constexpr size_t kPrefixLength = 4;  // "/ext", "/bkp"

// Writing opens and the volume checks treat every open mode that may create
// or empty a file as a write, whatever the access mode says.
FS_AccessMode effective_access(FS_AccessMode access_mode, FS_OpenMode open_mode) {
    uint8_t mode = access_mode;
    // Any open-mode bit besides FSOM_OPEN_EXISTING widens the access: a read-only open that also
    // asks to create or truncate is registered and checked as a writer.
    if (open_mode & ~FSOM_OPEN_EXISTING) mode |= FSAM_WRITE;
    return static_cast<FS_AccessMode>(mode);
}

FS_Error storage_get_data(Storage* app, StorageType type, StorageData** storage) {
    // Only the two volume types index the array; ST_MAX, which an unknown prefix maps to, gives
    // FSE_INVALID_NAME first. A volume not in StorageStatusOK gives FSE_NOT_READY, and *storage is
    // left untouched on either error.
    if (type != ST_BKP && type != ST_EXT) return FSE_INVALID_NAME;
    if (app->storage[type].status != StorageStatusOK) return FSE_NOT_READY;
    *storage = &app->storage[type];
    return FSE_OK;
}

// The volume of a client path, or an error for the reply.
FS_Error volume_of_path(Storage* app, const MivoString* path, StorageData** storage) {
    // The path must already be aliased: an unaliased "/data/x" has 'a' after its first four bytes,
    // maps to ST_MAX and fails with FSE_INVALID_NAME.
    return storage_get_data(app, storage_get_type_by_path(mivo_string_get_cstr(path)), storage);
}

// The backend's form of a client path: its volume prefix, then the path
// without "/ext" or "/bkp".
void cstr_storage_path(StorageData* storage, const char* path, MivoString* out) {
    mivo_string_set_str(out, storage->fs_api->storage.prefix(storage));
    size_t length = strlen(path);
    // A bare "/ext" (length 4) appends nothing and so names the volume root; for "/ext/a/b" the
    // "/a/b" after the prefix is appended. Callers reach this only after the path's volume was
    // found, so the first four bytes are always a volume prefix.
    if (length > kPrefixLength) mivo_string_cat_str(out, path + kPrefixLength);
}

StorageData* volume_of_file(Storage* app, const File* file) {
    // Searches each volume's registry from ST_BKP up; null means the handle is in no registry, so
    // it was never opened through this service or is already closed.
    for (int type = ST_BKP; type < ST_MAX; ++type) {
        if (storage_has_file(file, &app->storage[type])) return &app->storage[type];
    }
    return nullptr;
}

// Errors travel back inside the handle itself; internal defaults to 0, so each call also clears an
// earlier internal code.
void set_file_error(File* file, FS_Error error, int32_t internal = 0) {
    file->error_id = error;
    file->internal_error_id = internal;
}

// Only this thread advances the counter; when it wraps, 0 is skipped, so every registered handle
// has a non-zero id.
uint32_t next_file_id(Storage* app) {
    // 0 marks a handle without an entry.
    if (++app->last_file_id == 0) ++app->last_file_id;
    return app->last_file_id;
}

// Refuses an open of a path already held in a conflicting way, and of a
// handle that is itself still open. When the caller's own thread is the
// holder, the reply says so: waiting for a close would never end.
bool refuse_conflict(Storage* app, File* file, MivoString* path, FS_AccessMode access_mode, MivoThreadId thread_id,
                     StorageData* storage) {
    // A handle found in a registry is still open. Its entry and type are left as they are, so only
    // the error fields change and the existing open keeps working.
    if (volume_of_file(app, file)) {
        set_file_error(file, FSE_ALREADY_OPEN, STORAGE_INTERNAL_HELD_BY_CALLER);
        return true;
    }
    // The widened access mode is what is checked, so a create or truncate open meets other holders
    // as a writer; directory opens pass 0.
    StorageFile* holder = storage_path_already_open(path, access_mode, storage);
    if (!holder) return false;
    // The internal code tells a holder on the caller's own thread apart from one another thread
    // holds, which is reported with 0.
    set_file_error(file, FSE_ALREADY_OPEN, holder->thread_id == thread_id ? STORAGE_INTERNAL_HELD_BY_CALLER : 0);
    file->type = FileTypeClosed;
    return true;
}

bool process_file_open(Storage* app, SADataFOpen* data) {
    File* file = data->file;
    MivoString* path = app->path_aliased;
    StorageData* storage = nullptr;
    // path_aliased was filled by storage_process_message before dispatch; reached any other way,
    // it would be empty or stale.
    FS_Error error = volume_of_path(app, path, &storage);
    if (error != FSE_OK) {
        set_file_error(file, error);
        file->type = FileTypeClosed;
        return false;
    }
    // FSAM_READ_WRITE masks both access bits; a request with neither is refused before
    // effective_access could add write to it.
    if ((data->access_mode & FSAM_READ_WRITE) == 0) {
        // Access 0 marks directories in the registry.
        set_file_error(file, FSE_INVALID_PARAMETER);
        file->type = FileTypeClosed;
        return false;
    }
    FS_AccessMode access_mode = effective_access(data->access_mode, data->open_mode);
    // The conflict check runs before the read-only check, so a path held elsewhere answers
    // FSE_ALREADY_OPEN even on the read-only volume.
    if (refuse_conflict(app, file, path, access_mode, data->thread_id, storage)) return false;
    if (access_mode & FSAM_WRITE) {
        if (storage_is_read_only(storage)) {
            set_file_error(file, FSE_DENIED);
            file->type = FileTypeClosed;
            return false;
        }
        // Only writing opens move the volume's timestamp; read opens leave it as it was.
        storage_data_timestamp(storage);
    }
    // The entry is registered before the backend open, so the backend runs with the handle already
    // known, and a failed open has to pop it again.
    storage_push_storage_file(file, next_file_id(app), path, access_mode, data->thread_id, storage);
    cstr_storage_path(storage, mivo_string_get_cstr(path), app->path_storage);
    // The backend gets the client's access mode as asked; the widened mode only drives the
    // registry entry and the checks above.
    bool ok = storage->fs_api->file.open(storage, file, mivo_string_get_cstr(app->path_storage), data->access_mode,
                                         data->open_mode);
    if (!ok) {
        // A failed open leaves nothing behind: the path is free again and the
        // handle is closed.
        storage_pop_storage_file(file, storage);
        file->type = FileTypeClosed;
    }
    return ok;
}

bool process_dir_open(Storage* app, SADataDOpen* data) {
    File* file = data->file;
    MivoString* path = app->path_aliased;
    StorageData* storage = nullptr;
    FS_Error error = volume_of_path(app, path, &storage);
    if (error != FSE_OK) {
        set_file_error(file, error);
        file->type = FileTypeClosed;
        return false;
    }
    // Access 0 is how the registry tells directory entries apart, which storage_do_close and
    // known_volume rely on. Directory opens have no read-only check and leave the timestamp alone.
    if (refuse_conflict(app, file, path, static_cast<FS_AccessMode>(0), data->thread_id, storage)) return false;
    storage_push_storage_file(file, next_file_id(app), path, static_cast<FS_AccessMode>(0), data->thread_id, storage);
    cstr_storage_path(storage, mivo_string_get_cstr(path), app->path_storage);
    bool ok = storage->fs_api->dir.open(storage, file, mivo_string_get_cstr(app->path_storage));
    if (!ok) {
        storage_pop_storage_file(file, storage);
        file->type = FileTypeClosed;
    }
    return ok;
}

bool storage_do_close(Storage* app, File* file, StorageData* storage) {
    StorageEvent event = {};
    bool result;
    // A handle of neither open type is refused before the registry is touched, so its entry stays
    // registered.
    if (file->type != FileTypeOpenDir && file->type != FileTypeOpenFile) {
        set_file_error(file, FSE_INVALID_PARAMETER);
        return false;
    }
    // The registry knows what was opened; the handle's own field is the
    // client's to scribble on.
    if (storage_entry_is_dir(storage_get_file(file, storage))) {
        result = storage->fs_api->dir.close(storage, file);
        event.type = StorageEventTypeDirClose;
    } else {
        result = storage->fs_api->file.close(storage, file);
        event.type = StorageEventTypeFileClose;
    }
    // The entry is popped and the event published whatever the backend returned, so a failed close
    // still frees the path for other opens.
    storage_pop_storage_file(file, storage);
    mivo_pubsub_publish(app->pubsub, &event);
    file->type = FileTypeClosed;
    return result;
}

enum class Kind { File, Dir };

// Handle commands on a handle the service does not know, or of the other
// kind (a file read on a directory handle), answer FSE_INVALID_PARAMETER in
// the handle: the backend object behind it is of another type.
StorageData* known_volume(Storage* app, File* file, Kind kind = Kind::File) {
    StorageData* storage = volume_of_file(app, file);
    // Example: a DirRead on a file handle finds the volume, but the entry is not a directory while
    // Kind::Dir was asked, so the volume is dropped and the error set as for an unknown handle.
    if (storage && storage_entry_is_dir(storage_get_file(file, storage)) != (kind == Kind::Dir)) storage = nullptr;
    if (!storage) set_file_error(file, FSE_INVALID_PARAMETER);
    return storage;
}

StorageData* writable_volume(Storage* app, File* file) {
    StorageData* storage = known_volume(app, file);
    if (!storage) return nullptr;
    // Only the volume's read-only flag is checked here. On success the timestamp moves before the
    // backend call runs, whether or not that call then succeeds.
    if (storage_is_read_only(storage)) {
        set_file_error(file, FSE_DENIED);
        return nullptr;
    }
    storage_data_timestamp(storage);
    return storage;
}

// Path commands. `path` is the aliased client path.
FS_Error process_common_timestamp(Storage* app, const MivoString* path, uint32_t* timestamp) {
    StorageData* storage = nullptr;
    FS_Error error = volume_of_path(app, path, &storage);
    // A null timestamp pointer still gets an answer: the returned error alone says whether the
    // volume is ready.
    if (error == FSE_OK && timestamp) *timestamp = storage_data_get_timestamp(storage);
    return error;
}

FS_Error process_common_remove(Storage* app, MivoString* path) {
    StorageData* storage = nullptr;
    FS_Error error = volume_of_path(app, path, &storage);
    if (error != FSE_OK) return error;
    // Queried with access 0, the directory mode; a registered holder gives FSE_ALREADY_OPEN before
    // the read-only check is reached.
    if (storage_path_already_open(path, static_cast<FS_AccessMode>(0), storage)) return FSE_ALREADY_OPEN;
    if (storage_is_read_only(storage)) return FSE_DENIED;
    storage_data_timestamp(storage);
    cstr_storage_path(storage, mivo_string_get_cstr(path), app->path_storage);
    return storage->fs_api->common.remove(storage, mivo_string_get_cstr(app->path_storage));
}

FS_Error process_common_rename(Storage* app, MivoString* old_path, MivoString* new_path) {
    StorageType type = storage_get_type_by_path(mivo_string_get_cstr(old_path));
    // Both paths must lie on one volume: "/ext/a" to "/bkp/a" gets FSE_INVALID_NAME. Two paths
    // outside both volumes are both ST_MAX, match here, and then fail in storage_get_data with the
    // same error.
    if (type != storage_get_type_by_path(mivo_string_get_cstr(new_path))) return FSE_INVALID_NAME;
    StorageData* storage = nullptr;
    FS_Error error = storage_get_data(app, type, &storage);
    if (error != FSE_OK) return error;
    // Both ends are checked, so neither a held source nor a held destination can be renamed over.
    if (storage_path_already_open(old_path, static_cast<FS_AccessMode>(0), storage) ||
        storage_path_already_open(new_path, static_cast<FS_AccessMode>(0), storage)) {
        return FSE_ALREADY_OPEN;
    }
    if (storage_is_read_only(storage)) return FSE_DENIED;
    storage_data_timestamp(storage);
    // The old path uses the shared scratch string; the new one needs its own, which is freed
    // before returning whatever the backend answered.
    MivoString* new_storage_path = mivo_string_alloc();
    cstr_storage_path(storage, mivo_string_get_cstr(old_path), app->path_storage);
    cstr_storage_path(storage, mivo_string_get_cstr(new_path), new_storage_path);
    error = storage->fs_api->common.rename(storage, mivo_string_get_cstr(app->path_storage),
                                           mivo_string_get_cstr(new_storage_path));
    mivo_string_free(new_storage_path);
    return error;
}

FS_Error process_common_fs_info(Storage* app, const MivoString* path, SADataCFSInfo* data) {
    StorageData* storage = nullptr;
    FS_Error error = volume_of_path(app, path, &storage);
    if (error != FSE_OK) return error;
    // is_read_only is optional; when given, it is filled before the backend call and stays filled
    // even if that call fails.
    if (data->is_read_only) *data->is_read_only = storage_is_read_only(storage);
    cstr_storage_path(storage, mivo_string_get_cstr(path), app->path_storage);
    return storage->fs_api->common.fs_info(storage, mivo_string_get_cstr(app->path_storage), data->total_space,
                                           data->free_space);
}

enum class CardOp { Format, Mount, Unmount };

// Formatting, mounting or unmounting a volume under open handles would cut
// them off from their files and lose what they have not flushed.
FS_Error process_card_op(Storage* app, const MivoString* path, CardOp op) {
    StorageData* storage = nullptr;
    FS_Error error = volume_of_path(app, path, &storage);
    if (error != FSE_OK) return error;
    // The read-only flag refuses all three operations, mounting and unmounting included, before
    // open handles are looked at.
    if (storage_is_read_only(storage)) return FSE_DENIED;
    if (storage_has_open_files(storage)) return FSE_DENIED;
    switch (op) {
    case CardOp::Format: error = storage->fs_api->storage.format(storage); break;
    case CardOp::Mount: error = storage->fs_api->storage.mount(storage); break;
    case CardOp::Unmount: error = storage->fs_api->storage.unmount(storage); break;
    }
    // The timestamp moves after the operation whatever it returned, so clients see that the volume
    // may have changed.
    storage_data_timestamp(storage);
    return error;
}

FS_Error process_sd_info(Storage* app, const MivoString* path, SDInfo* info) {
    StorageData* storage = nullptr;
    FS_Error error = volume_of_path(app, path, &storage);
    if (error != FSE_OK) return error;
    // Info needs only a ready volume: no read-only or open-handle check, but the timestamp still
    // moves afterwards.
    error = storage->fs_api->storage.info(storage, info);
    storage_data_timestamp(storage);
    return error;
}

FS_Error process_make_partitions(Storage* app, const MivoString* path) {
    // The request names the whole card as "/". Every volume, the backup one included, must be
    // writable and without open handles, since repartitioning formats both.
    if (!mivo_string_equal_str(path, "/")) return FSE_INVALID_NAME;
    for (int type = ST_BKP; type < ST_MAX; ++type) {
        StorageData* storage = &app->storage[type];
        if (storage_is_read_only(storage) || storage_has_open_files(storage)) return FSE_DENIED;
    }
    FS_Error error = storage_ext_mk_partititons();
    // Every volume's timestamp moves whether or not repartitioning succeeded.
    for (int type = ST_BKP; type < ST_MAX; ++type) storage_data_timestamp(&app->storage[type]);
    return error;
}

// "/ext/" becomes "/ext" and "///" becomes empty, so trailing slashes never decide equivalence.
void strip_trailing_slashes(MivoString* path) {
    size_t length = mivo_string_size(path);
    while (length > 0 && mivo_string_get_char(path, length - 1) == '/') --length;
    mivo_string_left(path, length);
}

bool process_equivalent_path(Storage* app, SADataCEquivPath* data) {
    MivoString* path1 = mivo_string_alloc_set_str(data->path1);
    MivoString* path2 = mivo_string_alloc_set_str(data->path2);
    strip_trailing_slashes(path1);
    strip_trailing_slashes(path2);
    // Each path is aliased for the caller after stripping, without creating folders, so "/data"
    // and its expanded "/ext/apps_data/..." form compare alike.
    storage_process_alias(app, path1, data->thread_id, false);
    storage_process_alias(app, path2, data->thread_id, false);
    if (data->check_subdir) {
        mivo_string_push_back(path1, '/');
        mivo_string_push_back(path2, '/');
        // path2 is cut to path1's length, so the test becomes whether path2 is path1 or lies under
        // it. With path1 "/ext/a/" (7 chars), "/ext/a/b/" cuts to "/ext/a/" and "/ext/ab/" cuts to
        // "/ext/ab", which differs.
        mivo_string_left(path2, mivo_string_size(path1));
    }
    bool result = false;
    StorageType type1 = storage_get_type_by_path(mivo_string_get_cstr(path1));
    StorageType type2 = storage_get_type_by_path(mivo_string_get_cstr(path2));
    StorageData* storage = nullptr;
    // Paths on different volumes, or on a volume that is not ready, are never equivalent.
    if (type1 == type2 && storage_get_data(app, type1, &storage) == FSE_OK) {
        result = storage->fs_api->common.equivalent_path(mivo_string_get_cstr(path1), mivo_string_get_cstr(path2));
    }
    mivo_string_free(path1);
    mivo_string_free(path2);
    return result;
}

void storage_process_shutdown(Storage* app) {
    for (int type = ST_BKP; type < ST_MAX; ++type) {
        StorageData* storage = &app->storage[type];
        // The read-only volume is skipped. On the others every writing entry is synced and the
        // timestamp moved, while all handles stay open and registered.
        if (storage_is_read_only(storage)) continue;
        for (StorageFile* entry = storage->files; entry; entry = entry->next) {
            if (entry->access_mode & FSAM_WRITE) {
                storage_data_timestamp(storage);
                storage->fs_api->file.sync(storage, entry->file);
            }
        }
    }
    // STORAGE_GATE_OPEN is cleared only after every sync has been issued.
    mivo_event_flag_clear(app->shutdown_gate, STORAGE_GATE_OPEN);
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Storage shutdown done");
}

// Requests whose path is aliased into path_aliased first, and whether the
// application's data directory is created on the way.
bool takes_aliased_path(StorageCommand command, bool* create_folders) {
    *create_folders = command == StorageCommandFileOpen || command == StorageCommandDirOpen ||
                      command == StorageCommandCommonMkDir;
    // Commands missing here either carry a handle or alias their own paths (rename, equivalent
    // path, resolve path); for them path_aliased stays empty, as the previous message left it
    // reset.
    switch (command) {
    case StorageCommandFileOpen:
    case StorageCommandDirOpen:
    case StorageCommandCommonTimestamp:
    case StorageCommandCommonStat:
    case StorageCommandCommonRemove:
    case StorageCommandCommonMkDir:
    case StorageCommandCommonFSInfo:
    case StorageCommandSDFormat:
    case StorageCommandSDMakePartitions:
    case StorageCommandSDUnmount:
    case StorageCommandSDInfo:
    case StorageCommandSDStatus:
    case StorageCommandSDMount:
        return true;
    default:
        return false;
    }
}

// The path and caller of a request that takes an aliased path.
void request_path(const StorageMessage* message, const char** path, MivoThreadId* thread_id) {
    const SAData* data = message->data;
    switch (message->command) {
    // Each request kind keeps its path and thread in its own union member, so the right member
    // must be read for each command.
    case StorageCommandFileOpen: *path = data->fopen.path; *thread_id = data->fopen.thread_id; break;
    case StorageCommandDirOpen: *path = data->dopen.path; *thread_id = data->dopen.thread_id; break;
    case StorageCommandCommonTimestamp:
        *path = data->ctimestamp.path;
        *thread_id = data->ctimestamp.thread_id;
        break;
    case StorageCommandCommonStat: *path = data->cstat.path; *thread_id = data->cstat.thread_id; break;
    // The FSInfo request names its path field fs_path.
    case StorageCommandCommonFSInfo: *path = data->cfsinfo.fs_path; *thread_id = data->cfsinfo.thread_id; break;
    case StorageCommandSDInfo: *path = data->sdinfo.path; *thread_id = data->sdinfo.thread_id; break;
    // Mkdir, remove and the card commands read the shared layout in data->path.
    default: *path = data->path.path; *thread_id = data->path.thread_id; break;
    }
}

}  // namespace

extern "C" {

StorageType storage_get_type_by_path(const char* path) {
    // Never reads past the terminator of a short path.
    size_t length = storage_bounded_length(path, kPrefixLength + 1);
    if (length < kPrefixLength) return ST_MAX;
    // "/bkp_x" has '_' after the prefix and maps to ST_MAX; a bare "/bkp" (length 4) falls through
    // to the compare.
    if (length > kPrefixLength && path[kPrefixLength] != '/') return ST_MAX;
    if (memcmp(path, "/ext", kPrefixLength) == 0) return ST_EXT;
    if (memcmp(path, "/bkp", kPrefixLength) == 0) return ST_BKP;
    return ST_MAX;
}

// storage_process_alias calls this with fileinfo null to test existence only, and that null is
// passed on to the backend.
FS_Error storage_process_common_stat(Storage* app, const MivoString* path, FileInfo* fileinfo) {
    StorageData* storage = nullptr;
    FS_Error error = volume_of_path(app, path, &storage);
    if (error != FSE_OK) return error;
    cstr_storage_path(storage, mivo_string_get_cstr(path), app->path_storage);
    return storage->fs_api->common.stat(storage, mivo_string_get_cstr(app->path_storage), fileinfo);
}

// Unlike remove, mkdir does not look for open holders; only the read-only flag can refuse it.
FS_Error storage_process_common_mkdir(Storage* app, const MivoString* path) {
    StorageData* storage = nullptr;
    FS_Error error = volume_of_path(app, path, &storage);
    if (error != FSE_OK) return error;
    if (storage_is_read_only(storage)) return FSE_DENIED;
    storage_data_timestamp(storage);
    cstr_storage_path(storage, mivo_string_get_cstr(path), app->path_storage);
    return storage->fs_api->common.mkdir(storage, mivo_string_get_cstr(app->path_storage));
}

// This C entry point builds its own path copy and request record. The path is not aliased, and
// is_read_only stays null, so only the space figures are filled.
FS_Error storage_process_common_fs_info(Storage* app, const char* path, uint64_t* total_space, uint64_t* free_space) {
    MivoString* copy = mivo_string_alloc_set_str(path);
    SADataCFSInfo data = {};
    data.fs_path = path;
    data.total_space = total_space;
    data.free_space = free_space;
    FS_Error error = process_common_fs_info(app, copy, &data);
    mivo_string_free(copy);
    return error;
}

void storage_process_alias(Storage* app, MivoString* path, MivoThreadId thread_id, bool create_folders) {
    // A plain prefix test: "/database" is rewritten too, on purpose.
    if (mivo_string_start_with_str(path, "/data")) {
        const char* appid = mivo_thread_get_appid(thread_id);
        MivoString* app_dir = mivo_string_alloc_printf("/ext/apps_data/%s", appid);
        // The first five characters are replaced: "/data/x.txt" for an application "foo" becomes
        // "/ext/apps_data/foo/x.txt".
        mivo_string_replace_at(path, 0, 5, mivo_string_get_cstr(app_dir));
        // The folders are made only when the application's directory cannot be stat'ed; the parent
        // comes first and both mkdir results are ignored. This runs before the command itself, so
        // the scratch path_storage these calls use is still free.
        if (create_folders && storage_process_common_stat(app, app_dir, nullptr) != FSE_OK) {
            MivoString* parent = mivo_string_alloc_set_str("/ext/apps_data");
            storage_process_common_mkdir(app, parent);
            storage_process_common_mkdir(app, app_dir);
            mivo_string_free(parent);
        }
        mivo_string_free(app_dir);
    } else if (mivo_string_start_with_str(path, "/assets")) {
        MivoString* app_dir = mivo_string_alloc_printf("/ext/apps_assets/%s", mivo_thread_get_appid(thread_id));
        // "/assets" is seven characters; the assets directory is never created here.
        mivo_string_replace_at(path, 0, 7, mivo_string_get_cstr(app_dir));
        mivo_string_free(app_dir);
    }
}

void storage_process_message(Storage* app, StorageMessage* message) {
    SAData* data = message->data;
    SAReturn* ret = message->return_data;
    bool create_folders = false;
    if (takes_aliased_path(message->command, &create_folders)) {
        const char* path = nullptr;
        MivoThreadId thread_id = nullptr;
        request_path(message, &path, &thread_id);
        // A null path becomes empty, which maps to ST_MAX and answers FSE_INVALID_NAME.
        mivo_string_set_str(app->path_aliased, path ? path : "");
        storage_process_alias(app, app->path_aliased, thread_id, create_folders);
    }
    MivoString* path = app->path_aliased;

    switch (message->command) {
    case StorageCommandFileOpen: ret->bool_value = process_file_open(app, &data->fopen); break;
    case StorageCommandDirOpen: ret->bool_value = process_dir_open(app, &data->dopen); break;
    case StorageCommandFileClose:
    case StorageCommandDirClose: {
        File* file = data->file.file;
        StorageData* storage = volume_of_file(app, file);
        if (!storage) set_file_error(file, FSE_INVALID_PARAMETER);
        // FileClose and DirClose are handled alike; the registry entry, not the command, decides
        // which backend close runs.
        ret->bool_value = storage ? storage_do_close(app, file, storage) : false;
        break;
    }
    case StorageCommandFileRead: {
        File* file = data->fread.file;
        StorageData* storage = known_volume(app, file);
        uint32_t count = storage ? storage->fs_api->file.read(storage, file, data->fread.buff,
                                                              data->fread.bytes_to_read)
                                 : 0;
        // The byte count is returned in the reply's 16-bit field; 0 covers both an unknown handle
        // and a failed read, whose error sits in the handle.
        ret->uint16_value = static_cast<uint16_t>(count);
        break;
    }
    case StorageCommandFileWrite: {
        File* file = data->fwrite.file;
        StorageData* storage = writable_volume(app, file);
        uint32_t count = storage ? storage->fs_api->file.write(storage, file, data->fwrite.buff,
                                                               data->fwrite.bytes_to_write)
                                 : 0;
        ret->uint16_value = static_cast<uint16_t>(count);
        break;
    }
    case StorageCommandFileSeek: {
        File* file = data->fseek.file;
        StorageData* storage = known_volume(app, file);
        ret->bool_value =
            storage ? storage->fs_api->file.seek(storage, file, data->fseek.offset, data->fseek.from_start) : false;
        break;
    }
    case StorageCommandFileTell: {
        StorageData* storage = known_volume(app, data->file.file);
        ret->uint64_value = storage ? storage->fs_api->file.tell(storage, data->file.file) : 0;
        break;
    }
    case StorageCommandFileSize: {
        StorageData* storage = known_volume(app, data->file.file);
        ret->uint64_value = storage ? storage->fs_api->file.size(storage, data->file.file) : 0;
        break;
    }
    case StorageCommandFileEof: {
        StorageData* storage = known_volume(app, data->file.file);
        ret->bool_value = storage ? storage->fs_api->file.eof(storage, data->file.file) : false;
        break;
    }
    case StorageCommandFileTruncate: {
        StorageData* storage = writable_volume(app, data->file.file);
        ret->bool_value = storage ? storage->fs_api->file.truncate(storage, data->file.file) : false;
        break;
    }
    case StorageCommandFileSync: {
        StorageData* storage = writable_volume(app, data->file.file);
        ret->bool_value = storage ? storage->fs_api->file.sync(storage, data->file.file) : false;
        break;
    }
    case StorageCommandDirRead: {
        File* file = data->dread.file;
        StorageData* storage = known_volume(app, file, Kind::Dir);
        ret->bool_value = storage ? storage->fs_api->dir.read(storage, file, data->dread.fileinfo, data->dread.name,
                                                              data->dread.name_length)
                                  : false;
        break;
    }
    case StorageCommandDirRewind: {
        StorageData* storage = known_volume(app, data->file.file, Kind::Dir);
        ret->bool_value = storage ? storage->fs_api->dir.rewind(storage, data->file.file) : false;
        break;
    }
    case StorageCommandCommonTimestamp:
        ret->error_value = process_common_timestamp(app, path, data->ctimestamp.timestamp);
        break;
    case StorageCommandCommonStat:
        ret->error_value = storage_process_common_stat(app, path, data->cstat.fileinfo);
        break;
    case StorageCommandCommonRemove: ret->error_value = process_common_remove(app, path); break;
    case StorageCommandCommonMkDir: ret->error_value = storage_process_common_mkdir(app, path); break;
    case StorageCommandCommonRename: {
        MivoString* old_path = mivo_string_alloc_set_str(data->crename.old_path);
        MivoString* new_path = mivo_string_alloc_set_str(data->crename.new_path);
        // Rename aliases its two paths into its own strings, since path_aliased holds only one.
        storage_process_alias(app, old_path, data->crename.thread_id, false);
        storage_process_alias(app, new_path, data->crename.thread_id, false);
        ret->error_value = process_common_rename(app, old_path, new_path);
        mivo_string_free(old_path);
        mivo_string_free(new_path);
        break;
    }
    case StorageCommandCommonFSInfo: ret->error_value = process_common_fs_info(app, path, &data->cfsinfo); break;
    case StorageCommandSDFormat: ret->error_value = process_card_op(app, path, CardOp::Format); break;
    case StorageCommandSDMount: ret->error_value = process_card_op(app, path, CardOp::Mount); break;
    case StorageCommandSDUnmount: ret->error_value = process_card_op(app, path, CardOp::Unmount); break;
    case StorageCommandSDInfo: ret->error_value = process_sd_info(app, path, data->sdinfo.info); break;
    case StorageCommandSDStatus: {
        StorageData* storage = nullptr;
        ret->error_value = volume_of_path(app, path, &storage);
        break;
    }
    case StorageCommandSDMakePartitions: ret->error_value = process_make_partitions(app, path); break;
    case StorageCommandCommonResolvePath:
        // The client's own string is rewritten in place, and the data directory is created if
        // missing.
        storage_process_alias(app, data->cresolvepath.path, data->cresolvepath.thread_id, true);
        break;
    case StorageCommandCommonEquivalentPath: ret->bool_value = process_equivalent_path(app, &data->cequivpath); break;
    case StorageCommandBackupReadOnly:
        // The flag is set whether or not handles are open on the backup volume, and the reply is
        // always true.
        storage_set_read_only(&app->storage[ST_BKP], data->readonly.readonly);
        ret->bool_value = true;
        break;
    case StorageCommandCommonShutdown: storage_process_shutdown(app); break;
    }

    // The scratch strings are emptied before the caller is released, so no path outlives its
    // request. STORAGE_REQUEST_DONE is set last, so every reply field is written when the client
    // wakes.
    mivo_string_reset(app->path_aliased);
    mivo_string_reset(app->path_storage);
    mivo_event_flag_set(message->lock, STORAGE_REQUEST_DONE);
}
}
