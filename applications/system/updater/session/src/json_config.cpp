/*
 * Keeps a config file as one cJSON object in memory: json_config_open loads it, the read and write
 * calls change only that object, and json_config_free writes it back if anything changed and then
 * releases the instance. An instance takes one open, then any reads and writes, then free. Open
 * returns Missing when the file is empty, too large or not an object, and leaves an empty object
 * marked for writing. It returns Error when the file cannot be opened or read, leaving no object,
 * and the read and write calls require one. Writing goes through a "<path>.new" file that replaces
 * the old one, and open first finishes or discards such a file.
 */
#include <updater_session/json_config.h>

#include <mivo/core/check.h>
#include <mivo/core/log.h>
#include <mivo/core/mivo_string.h>
#include <mivo/core/record.h>
#include <storage/storage.h>

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include "json/json_hooks.h"
#include "json_config_i.h"

#define TAG "JsonConfig"

// write_pending is set by any write, or by an open that found no usable object; free touches the
// card only when it is set.
struct JsonConfig {
    MivoString* file_path;
    cJSON* root;
    bool write_pending;
};

namespace {

MivoString* new_path_of(const char* path) {
    return mivo_string_alloc_printf("%s.new", path);
}

// A replacement written completely but not yet in place (the power went
// between the two steps) becomes the file; a leftover beside a good file is
// an unfinished write and goes.
void recover_replacement(Storage* storage, const char* path) {
    MivoString* fresh = new_path_of(path);
    if (storage_file_exists(storage, mivo_string_get_cstr(fresh))) {
        // Trace: free removes the old file before it renames, so a cut between the two leaves only
        // "<path>.new", which is renamed here. A cut while writing leaves both files, and the old
        // one is kept.
        if (storage_file_exists(storage, path)) {
            storage_common_remove(storage, mivo_string_get_cstr(fresh));
        } else {
            storage_common_rename(storage, mivo_string_get_cstr(fresh), path);
        }
    }
    mivo_string_free(fresh);
}

// The write counts only if the open, the full length, the sync and the close all succeed. The
// close runs even after an earlier failure, so the handle is always released.
bool write_file(Storage* storage, const char* path, const char* text) {
    File* file = storage_file_alloc(storage);
    size_t length = strlen(text);
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, text, length) == length && storage_file_sync(file);
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    return ok;
}

}  // namespace

// The size test comes before parsing, so data of 0 bytes or more than JSON_CONFIG_MAX_SIZE bytes
// never reaches cJSON. The length-taking parse needs no terminating zero.
cJSON* json_config_parse(const char* data, size_t size) {
    if (size == 0 || size > JSON_CONFIG_MAX_SIZE) return nullptr;
    toolbox_json_init_hooks();
    cJSON* root = cJSON_ParseWithLength(data, size);
    if (root && !cJSON_IsObject(root)) {
        cJSON_Delete(root);
        root = nullptr;
    }
    return root;
}

extern "C" {

JsonConfig* json_config_alloc(void) {
    return static_cast<JsonConfig*>(calloc(1, sizeof(JsonConfig)));
}

JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path) {
    mivo_check(inst && file_path);
    // An instance opens only once: a second open on the same instance fails this check.
    mivo_check(!inst->file_path && !inst->root);
    inst->file_path = mivo_string_alloc_set_str(file_path);
    toolbox_json_init_hooks();

    Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    recover_replacement(storage, file_path);
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusOk;
    // OPEN_ALWAYS creates a missing file, which then has size 0 and takes the Missing path without
    // a warning.
    if (!storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) {
        MIVO_LOG_E(TAG, "Cannot open %s: %s", file_path, storage_file_get_error_desc(file));
        status = JsonConfigStatusError;
    } else {
        uint64_t size = storage_file_size(file);
        if (size == 0 || size > JSON_CONFIG_MAX_SIZE) {
            if (size) MIVO_LOG_W(TAG, "%s: %lu bytes, too large", file_path, static_cast<unsigned long>(size));
            status = JsonConfigStatusMissing;
        } else {
            // The buffer is not zero-terminated; json_config_parse is given the length instead.
            auto* buffer = static_cast<char*>(malloc(size + 1));
            if (storage_file_read(file, buffer, size) != size) {
                MIVO_LOG_E(TAG, "Cannot read %s", file_path);
                status = JsonConfigStatusError;
            } else {
                inst->root = json_config_parse(buffer, size);
                if (!inst->root) {
                    MIVO_LOG_W(TAG, "%s does not hold a JSON object", file_path);
                    status = JsonConfigStatusMissing;
                }
            }
            free(buffer);
        }
        // The empty object is marked for writing, so free writes the file out even when no key is
        // ever set.
        if (status == JsonConfigStatusMissing) {
            inst->root = cJSON_CreateObject();
            inst->write_pending = true;
        }
    }
    storage_file_free(file);
    mivo_record_close(RECORD_STORAGE);
    return status;
}

JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* val, const bool* val_default) {
    mivo_check(inst && inst->root && key && val);
    // cJSON_GetObjectItem matches keys without regard to case. It gives null for a missing key,
    // and cJSON_IsBool rejects null.
    const cJSON* item = cJSON_GetObjectItem(inst->root, key);
    if (cJSON_IsBool(item)) {
        *val = cJSON_IsTrue(item);
        return JsonConfigStatusOk;
    }
    // Without a default, *val keeps whatever the caller put there. With one, the default is stored
    // and written back. The status stays Missing in both cases.
    if (val_default) {
        json_config_write_bool(inst, key, *val_default);
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val) {
    mivo_check(inst && inst->root && key);
    // Deleting first keeps one entry per key. The deletion also ignores case, so writing "Key"
    // replaces "key".
    cJSON_DeleteItemFromObject(inst->root, key);
    cJSON_AddItemToObject(inst->root, key, cJSON_CreateBool(val));
    inst->write_pending = true;
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_free(JsonConfig* inst) {
    mivo_check(inst);
    JsonConfigStatus status = JsonConfigStatusOk;
    if (inst->write_pending && inst->root) {
        toolbox_json_init_hooks();
        Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
        const char* path = mivo_string_get_cstr(inst->file_path);
        MivoString* fresh = new_path_of(path);
        // cJSON_Print gives null on failure, which counts as a failed write.
        char* text = cJSON_Print(inst->root);
        // The old file stays until the new one is complete on the card.
        bool ok = text && write_file(storage, mivo_string_get_cstr(fresh), text);
        if (ok) {
            // The old file goes before the rename, and a cut at this point is the case
            // recover_replacement finishes. An old file that is already absent is not an error.
            FS_Error removed = storage_common_remove(storage, path);
            ok = (removed == FSE_OK || removed == FSE_NOT_EXIST) &&
                 storage_common_rename(storage, mivo_string_get_cstr(fresh), path) == FSE_OK;
        } else {
            // After a failed write only the partial .new file is removed; the old file is left
            // untouched.
            storage_common_remove(storage, mivo_string_get_cstr(fresh));
        }
        if (!ok) {
            MIVO_LOG_E(TAG, "Cannot write %s", path);
            status = JsonConfigStatusError;
        }
        if (text) cJSON_free(text);
        mivo_string_free(fresh);
        mivo_record_close(RECORD_STORAGE);
    }
    // Everything is released whatever the write result, so the instance is gone even when Error is
    // returned.
    if (inst->file_path) mivo_string_free(inst->file_path);
    if (inst->root) cJSON_Delete(inst->root);
    free(inst);
    return status;
}

}  // extern "C"
