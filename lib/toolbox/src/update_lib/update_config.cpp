/*
 * Reads the update pointer file to find a manifest, and checks an update manifest against this
 * device. UpdateConfig owns a storage record, one file handle and one manifest.
 * update_config_alloc opens the record and takes the device target from the hardware version, and
 * update_config_set_device_target can replace it. update_config_load reads the manifest, joins its
 * paths onto the manifest's directory, then checks version, target and the stage file's CRC in
 * that order and returns the first failure. Once parsing succeeds, update_config_get_manifest
 * shows the parsed manifest even if a later check failed.
 */
#include <update_lib/update_config.h>

#include <mivo/core/check.h>
#include <mivo/core/log.h>
#include <mivo/core/record.h>
#include <mivo_hal/mivo_hal_version.h>

#include <stdlib.h>
#include <toolbox/crc32_calc.h>
#include <toolbox/path.h>

#define TAG "Updater"

// Holds what update_config_alloc creates: the storage record stays open and the file handle is
// reused by every open in update_config_load until update_config_free.
struct UpdateConfig {
    Storage* storage;
    File* file;
    UpdateManifest* config;
    // Compared with the manifest's byte-wide target in update_config_load.
    uint8_t device_target;
};

extern "C" {

// Resets the output first, so every failure leaves it empty. The file handle is allocated per call
// and freed on both paths.
bool update_config_read_pointer_file(Storage* storage, MivoString* manifest_path_output) {
    mivo_check(storage && manifest_path_output);
    mivo_string_reset(manifest_path_output);
    MIVO_LOG_D(TAG, "Reading ptr: %s", UPDATE_POINTER_FILE_PATH);
    File* file = storage_file_alloc(storage);
    bool result = false;
    if (!storage_file_open(file, UPDATE_POINTER_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        MIVO_LOG_E(TAG, "Ptr open failed: %s, Err: %s", UPDATE_POINTER_FILE_PATH,
                   storage_error_get_desc(storage_file_get_error(file)));
    } else {
        char buffer[UPDATE_POINTER_MAX_SIZE + 1];
        // A single read of at most UPDATE_POINTER_MAX_SIZE bytes; a longer pointer file is cut to
        // that length.
        size_t n = storage_file_read(file, buffer, UPDATE_POINTER_MAX_SIZE);
        FS_Error error = storage_file_get_error(file);
        // An empty pointer file names no manifest, so zero bytes counts as a failure like a read
        // error.
        if (error != FSE_OK || n == 0) {
            MIVO_LOG_E(TAG, "Ptr read failed: %s, Bytes: %d", storage_error_get_desc(error), static_cast<int>(n));
        } else {
            // Taken as it is, a line break included: the pointer names one
            // path exactly.
            mivo_string_set_strn(manifest_path_output, buffer, n);
            MIVO_LOG_D(TAG, "Update path read: '%s'", mivo_string_get_cstr(manifest_path_output));
            result = true;
        }
    }
    storage_file_free(file);
    return result;
}

// The storage record opened here stays held until update_config_free closes it.
UpdateConfig* update_config_alloc(void) {
    auto* state = static_cast<UpdateConfig*>(calloc(1, sizeof(UpdateConfig)));
    state->storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    state->file = storage_file_alloc(state->storage);
    state->config = updater_manifest_alloc();
    state->device_target = mivo_hal_version_get_hw_target();
    return state;
}

void update_config_free(UpdateConfig* state) {
    mivo_check(state);
    storage_file_free(state->file);
    updater_manifest_free(state->config);
    mivo_record_close(RECORD_STORAGE);
    free(state);
}

// Replaces the target that update_config_load compares with the manifest's, which was cut to its
// low byte when parsed.
void update_config_set_device_target(UpdateConfig* state, uint8_t target) {
    mivo_check(state);
    state->device_target = target;
}

// The manifest stays owned by the state; each update_config_load overwrites its contents.
const UpdateManifest* update_config_get_manifest(const UpdateConfig* state) {
    mivo_check(state);
    return state->config;
}

// The manifest's directory is taken first so its relative paths can be joined onto it. The
// do/while(false) gives one exit, so the directory string is freed after any break.
UpdateConfigValidation update_config_load(UpdateConfig* state, const char* update_manifest_path) {
    mivo_check(state && update_manifest_path);
    MivoString* directory = mivo_string_alloc();
    path_extract_dirname(update_manifest_path, directory);
    UpdateConfigValidation result = UpdateConfigValidationOK;
    UpdateManifest* manifest = state->config;

    do {
        if (!storage_file_open(state->file, update_manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            MIVO_LOG_E(TAG, "Failed to open manifest '%s'", update_manifest_path);
            storage_file_close(state->file);
            result = UpdateConfigValidationManifestPathInvalid;
            break;
        }
        if (!updater_manifest_init_from_file(manifest, state->file)) {
            MIVO_LOG_E(TAG, "Failed to read manifest '%s'", update_manifest_path);
            storage_file_close(state->file);
            result = UpdateConfigValidationManifestInvalid;
            break;
        }
        storage_file_close(state->file);
        // Prefixing must come before the stage checks, which open the stage by this joined path.
        updater_manifest_prefix_paths(manifest, mivo_string_get_cstr(directory));
        MIVO_LOG_I(TAG, "Updater stage from manifest: %s", mivo_string_get_cstr(manifest->updater_stage));

        // Checks run in a fixed order (version, target, stage named, stage opens, CRC); the first
        // that fails sets the result and the rest are skipped.
        if (manifest->version != UPDATE_MANIFEST_VERSION) {
            MIVO_LOG_E(TAG, "Manifest version mismatch: expected %d, got %lu", UPDATE_MANIFEST_VERSION,
                       static_cast<unsigned long>(manifest->version));
            result = UpdateConfigValidationOutdatedManifestVersion;
            break;
        }
        if (manifest->target != state->device_target) {
            MIVO_LOG_E(TAG, "Target mismatch: manifest for '%u', device is '%u'", manifest->target,
                       state->device_target);
            result = UpdateConfigValidationTargetMismatch;
            break;
        }
        // An unnamed stage and a stage that will not open both give
        // UpdateConfigValidationStageMissing.
        if (mivo_string_empty(manifest->updater_stage)) {
            MIVO_LOG_E(TAG, "Stage path is empty in manifest");
            result = UpdateConfigValidationStageMissing;
            break;
        }
        const char* stage = mivo_string_get_cstr(manifest->updater_stage);
        if (!storage_file_open(state->file, stage, FSAM_READ, FSOM_OPEN_EXISTING)) {
            MIVO_LOG_E(TAG, "Failed to open stage file %s", stage);
            storage_file_close(state->file);
            result = UpdateConfigValidationStageMissing;
            break;
        }
        uint32_t crc = 0;
        // A stage that cannot be read whole cannot match, whatever the CRC
        // of its readable part happens to be.
        bool read_whole = crc32_calc_file_checked(state->file, nullptr, nullptr, &crc);
        // Closed before the comparison, so the handle is closed on this exit and on success alike.
        storage_file_close(state->file);
        if (!read_whole || crc != manifest->updater_stage_crc32) {
            MIVO_LOG_E(TAG, "Stage %s CRC mismatch: expected %08lX, got %08lX", stage,
                       static_cast<unsigned long>(manifest->updater_stage_crc32), static_cast<unsigned long>(crc));
            result = UpdateConfigValidationStageIntegrityError;
            break;
        }
    } while (false);

    mivo_string_free(directory);
    return result;
}

}  // extern "C"
