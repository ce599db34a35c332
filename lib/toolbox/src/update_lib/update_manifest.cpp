/*
 * Parses an update manifest from JSON into an UpdateManifest and joins its file paths onto a
 * directory. updater_manifest_alloc creates every string field up front, so parsing and prefixing
 * only overwrite them. updater_manifest_init_from_file reads the whole file into a buffer and
 * passes it to updater_manifest_init_from_memory. That function parses with cJSON and fills each
 * field from its key; a missing or wrongly typed key becomes 0 or an empty string. path_field maps
 * UpdateManifestPath values to the five path fields, both for prefixing and for lookup.
 */
#include <update_lib/update_manifest.h>

#include <mivo/core/check.h>
#include <mivo/core/log.h>

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <toolbox/path.h>

#include "json/json_hooks.h"

#define TAG "Updater"

namespace {

// Always writes the field: a missing key or a value that toolbox_json_get_uint32 refuses gives 0,
// so no value from an earlier load survives.
void read_uint32(const cJSON* root, const char* key, uint32_t* field) {
    uint32_t value = 0;
    *field = toolbox_json_get_uint32(cJSON_GetObjectItem(root, key), &value) ? value : 0;
}

// A non-string value or a missing key empties the field rather than leaving the previous text.
void read_string(const cJSON* root, const char* key, MivoString* field) {
    const cJSON* item = cJSON_GetObjectItem(root, key);
    if (cJSON_IsString(item) && item->valuestring) {
        mivo_string_set_str(field, item->valuestring);
    } else {
        mivo_string_reset(field);
    }
}

// update_name has no UpdateManifestPath value, so it is never prefixed. A value outside the cases
// gives nullptr.
MivoString* path_field(const UpdateManifest* manifest, UpdateManifestPath path) {
    switch (path) {
    case UpdateManifestPathStage: return manifest->updater_stage;
    case UpdateManifestPathResources: return manifest->updater_resources;
    case UpdateManifestPath917: return manifest->updater_sil_fw;
    case UpdateManifestPath917Radio: return manifest->updater_sil_radio_fw;
    case UpdateManifestPathDfu: return manifest->updater_dfu;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// calloc leaves version, target, CRC and flags at 0 until a load fills them.
UpdateManifest* updater_manifest_alloc(void) {
    auto* manifest = static_cast<UpdateManifest*>(calloc(1, sizeof(UpdateManifest)));
    manifest->updater_stage = mivo_string_alloc();
    manifest->updater_resources = mivo_string_alloc();
    manifest->updater_sil_fw = mivo_string_alloc();
    manifest->updater_sil_radio_fw = mivo_string_alloc();
    manifest->updater_dfu = mivo_string_alloc();
    manifest->update_name = mivo_string_alloc();
    return manifest;
}

// A null manifest is accepted and does nothing.
void updater_manifest_free(UpdateManifest* manifest) {
    if (!manifest) return;
    mivo_string_free(manifest->updater_stage);
    mivo_string_free(manifest->updater_resources);
    mivo_string_free(manifest->updater_sil_fw);
    mivo_string_free(manifest->updater_sil_radio_fw);
    mivo_string_free(manifest->updater_dfu);
    mivo_string_free(manifest->update_name);
    free(manifest);
}

// cJSON_ParseWithLength stops at json_size, so the data need not be terminated. It returns false
// only when the JSON does not parse, and then no field is touched. A valid document with none of
// the keys still returns true, with version 0 and empty strings.
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json_data, size_t json_size) {
    mivo_check(manifest);
    mivo_check(json_data && json_size > 0);
    toolbox_json_init_hooks();
    cJSON* root = cJSON_ParseWithLength(json_data, json_size);
    if (!root) return false;
    uint32_t target = 0;
    read_uint32(root, "version", &manifest->version);
    read_uint32(root, "target", &target);
    // Only the low byte is kept: a target of 0x1F7 becomes 0xF7 (247).
    manifest->target = static_cast<uint8_t>(target & 0xFF);
    read_uint32(root, "updater_stage_crc32", &manifest->updater_stage_crc32);
    read_string(root, "updater_stage", manifest->updater_stage);
    read_string(root, "updater_resources", manifest->updater_resources);
    read_string(root, "updater_sil_fw", manifest->updater_sil_fw);
    read_string(root, "updater_sil_radio_fw", manifest->updater_sil_radio_fw);
    read_string(root, "updater_dfu", manifest->updater_dfu);
    read_string(root, "update_name", manifest->update_name);
    read_uint32(root, "security_flags", &manifest->security_flags);
    cJSON_Delete(root);
    return true;
}

// The size bounds match init_from_memory's precondition of a non-empty buffer. The seek rewinds a
// handle that may already have been read, and a short read fails the load.
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file) {
    mivo_check(manifest && file);
    uint64_t size = storage_file_size(file);
    if (size == 0 || size > UPDATE_MANIFEST_MAX_SIZE) return false;
    if (!storage_file_seek(file, 0, true)) return false;
    auto* buffer = static_cast<char*>(malloc(size + 1));
    bool ok = storage_file_read(file, buffer, size) == size;
    if (ok) {
        buffer[size] = '\0';
        ok = updater_manifest_init_from_memory(manifest, buffer, size);
    }
    free(buffer);
    return ok;
}

// Empty fields are skipped so an absent component stays empty and update_config_load's empty-stage
// check still works. A second call would prefix the paths again.
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
    mivo_check(manifest && prefix);
    for (int p = UpdateManifestPathStage; p <= UpdateManifestPathDfu; p++) {
        MivoString* field = path_field(manifest, static_cast<UpdateManifestPath>(p));
        if (mivo_string_empty(field)) continue;
        MivoString* joined = mivo_string_alloc();
        path_concat(prefix, mivo_string_get_cstr(field), joined);
        // The join goes into a separate string because the field itself is an input to
        // path_concat.
        mivo_string_set(field, joined);
        mivo_string_free(joined);
    }
}

// Returns nullptr for a value path_field does not map.
const MivoString* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path) {
    mivo_check(manifest);
    return path_field(manifest, path);
}

uint8_t updater_manifest_get_target(const UpdateManifest* manifest) {
    mivo_check(manifest);
    return manifest->target;
}

uint32_t updater_manifest_get_version(const UpdateManifest* manifest) {
    mivo_check(manifest);
    return manifest->version;
}

uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest) {
    mivo_check(manifest);
    return manifest->updater_stage_crc32;
}

}  // extern "C"
