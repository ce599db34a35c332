// The update manifest: a JSON object naming the payload files of an update
// package and the checks the device makes before installing it.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <mivo/core/mivo_string.h>
#include <storage/storage.h>

#ifdef __cplusplus
extern "C" {
#endif

// Manifest files are 1 to this many bytes long.
#define UPDATE_MANIFEST_MAX_SIZE 10240

typedef struct {
    uint32_t version;
    uint32_t updater_stage_crc32;
    MivoString* updater_stage;
    MivoString* updater_resources;
    MivoString* updater_sil_fw;
    MivoString* updater_sil_radio_fw;
    MivoString* updater_dfu;
    MivoString* update_name;
    uint32_t security_flags;
    uint8_t target;
} UpdateManifest;

typedef enum {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

UpdateManifest* updater_manifest_alloc(void);
void updater_manifest_free(UpdateManifest* manifest);
// Reads the open file whole (1..10240 bytes) and parses it.
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);
// Parses `json_size` bytes; on failure the manifest is unchanged. Numbers
// outside a field's range (negative, 2^32 or more, not whole) count as absent.
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json_data, size_t json_size);
// Puts every non-empty payload path under `prefix`.
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);

const MivoString* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path);
uint8_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);

#ifdef __cplusplus
}
#endif
