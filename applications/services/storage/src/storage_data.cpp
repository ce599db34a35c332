// Volume state and the registry of open handles of one volume.
#include <mivo_hal/mivo_hal_rtc.h>
#include <stdlib.h>

#include "storage_i.h"

extern "C" {

// Leaves the volume with no backend, no registered handles and the NotReady status. The timestamp
// is read from the RTC at once, so it holds a real value before any call to
// storage_data_timestamp.
void storage_data_init(StorageData* storage) {
    storage->fs_api = nullptr;
    storage->data = nullptr;
    storage->status = StorageStatusNotReady;
    storage->files = nullptr;
    storage->read_only = false;
    storage_data_timestamp(storage);
}

StorageStatus storage_data_status(StorageData* storage) {
    return storage->status;
}

const char* storage_status_text(StorageStatus status) {
    // Any value outside the six listed statuses falls through to "unknown".
    switch (status) {
    case StorageStatusOK: return "ok";
    case StorageStatusNotReady: return "not ready";
    case StorageStatusNotMounted: return "not mounted";
    case StorageStatusNoFS: return "no filesystem";
    case StorageStatusNotAccessible: return "not accessible";
    case StorageStatusErrorInternal: return "internal";
    }
    return "unknown";
}

const char* storage_data_status_text(StorageData* storage) {
    return storage_status_text(storage->status);
}

void storage_data_timestamp(StorageData* storage) {
    // The RTC value is cut to 32 bits to fit the field.
    storage->timestamp = (uint32_t)mivo_hal_rtc_get_timestamp();
}

uint32_t storage_data_get_timestamp(StorageData* storage) {
    return storage->timestamp;
}

void storage_set_read_only(StorageData* storage, bool read_only) {
    storage->read_only = read_only;
}

bool storage_is_read_only(StorageData* storage) {
    return storage->read_only;
}

void storage_push_storage_file(File* file, uint32_t id, MivoString* path, FS_AccessMode access_mode,
                               MivoThreadId thread_id, StorageData* storage) {
    // The new entry becomes the head of the list, so lookups reach the newest open first. The path
    // is copied into a new string, and the caller keeps ownership of its own string. No duplicate
    // check is made. Setting file->file_id last is what lets storage_get_file match this handle
    // from now on.
    StorageFile* entry = static_cast<StorageFile*>(malloc(sizeof(StorageFile)));
    entry->file = file;
    entry->file_data = nullptr;
    entry->path = mivo_string_alloc_set(path);
    entry->access_mode = access_mode;
    entry->id = id;
    entry->thread_id = thread_id;
    entry->next = storage->files;
    storage->files = entry;
    file->file_id = id;
}

bool storage_pop_storage_file(File* file, StorageData* storage) {
    // The loop walks a pointer to the link rather than to the entry, so unlinking the head and
    // unlinking an inner entry are the same code. Only the first matching entry is removed. The
    // result is false when the handle has no entry, and file->file_id is left as it was.
    for (StorageFile** link = &storage->files; *link; link = &(*link)->next) {
        StorageFile* entry = *link;
        if (entry->file == file && entry->id == file->file_id) {
            *link = entry->next;
            mivo_string_free(entry->path);
            free(entry);
            return true;
        }
    }
    return false;
}

// An entry belongs to a handle only when both the handle's address and its id
// match: a handle freed and another allocated at the same address carries a
// different id, so it can never reach the old entry.
StorageFile* storage_get_file(const File* file, StorageData* storage) {
    // An id of 0 marks a handle that was never registered, so the list is not searched.
    if (file->file_id == 0) return nullptr;
    for (StorageFile* entry = storage->files; entry; entry = entry->next) {
        if (entry->file == file && entry->id == file->file_id) return entry;
    }
    return nullptr;
}

bool storage_has_file(const File* file, StorageData* storage) {
    return storage_get_file(file, storage) != nullptr;
}

bool storage_has_open_files(StorageData* storage) {
    // True while any handle, file or directory, is still registered on this volume.
    return storage->files != nullptr;
}

StorageFile* storage_path_already_open(MivoString* path, FS_AccessMode access_mode, StorageData* storage) {
    for (StorageFile* entry = storage->files; entry; entry = entry->next) {
        if (!mivo_string_equal(entry->path, path)) continue;
        // Only two readers can share a path. For example, an entry "/ext/a" opened FSAM_READ is
        // skipped for a new FSAM_READ request but returned for a write request or a mode-0
        // request. A mode-0 entry, which is a directory, conflicts with every request.
        if (entry->access_mode == FSAM_READ && access_mode == FSAM_READ) continue;
        return entry;
    }
    return nullptr;
}

void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage) {
    StorageFile* entry = storage_get_file(file, storage);
    // The handle must already be registered, or this mivo_check condition fails; this is why
    // backends attach their object only after the service has pushed the entry.
    mivo_check(entry, "Storage file not found");
    entry->file_data = file_data;
}

void* storage_get_storage_file_data(const File* file, StorageData* storage) {
    StorageFile* entry = storage_get_file(file, storage);
    mivo_check(entry, "Storage file not found");
    return entry->file_data;
}
}
