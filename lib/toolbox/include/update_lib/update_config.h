// Finding and checking an update package: the pointer file names the
// manifest, the manifest is loaded and checked against the device.
#pragma once

#include <stdbool.h>

#include <mivo/core/mivo_string.h>
#include <storage/storage.h>
#include <update_lib/update_manifest.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_POINTER_FILE_PATH "/ext/.sys_update.txt"
// The pointer file's content is at most this many bytes, taken as they are.
#define UPDATE_POINTER_MAX_SIZE 255
#define UPDATE_MANIFEST_VERSION 1

typedef enum {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

typedef struct UpdateConfig UpdateConfig;

bool update_config_read_pointer_file(Storage* storage, MivoString* manifest_path_output);

UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* state);
UpdateConfigValidation update_config_load(UpdateConfig* state, const char* update_manifest_path);
const UpdateManifest* update_config_get_manifest(const UpdateConfig* state);

// The hardware target the manifest must name; the device's own by default.
// Host tools that check a package for a device set it.
void update_config_set_device_target(UpdateConfig* state, uint8_t target);

#ifdef __cplusplus
}
#endif
