/*
 * Maps the session file onto the four flags through JsonConfig. Every flag defaults to true,
 * whether the file cannot be opened at all or only a key is missing, and each missing key is
 * written back when the config is freed.
 */
#include <updater_session/session_config.h>

#include <mivo/core/check.h>
#include <mivo/core/log.h>
#include <mivo/core/record.h>
#include <storage/storage.h>
#include <updater_session/json_config.h>

#define TAG "UpdSession"

extern "C" {

bool updater_session_config_load(UpdaterSessionConfig* config) {
    mivo_check(config);
    JsonConfig* json = json_config_alloc();
    JsonConfigStatus open_status = json_config_open(json, UPDATER_SESSION_FILE_PATH);
    // Only Error skips the reads; a Missing open still has an empty object, so the reads fill in
    // the defaults.
    if (open_status == JsonConfigStatusError) {
        config->do_update_u5_firmware = true;
        config->do_update_917_firmware = true;
        config->do_update_917_radio_stack = true;
        config->do_update_resources = true;
        json_config_free(json);
        return false;
    }
    const bool yes = true;
    json_config_read_bool(json, "do_update_u5_firmware", &config->do_update_u5_firmware, &yes);
    json_config_read_bool(json, "do_update_917_firmware", &config->do_update_917_firmware, &yes);
    json_config_read_bool(json, "do_update_917_radio_stack", &config->do_update_917_radio_stack, &yes);
    json_config_read_bool(json, "do_update_resources", &config->do_update_resources, &yes);
    // The flags are already set at this point; the result only reports whether the write-back
    // succeeded.
    return json_config_free(json) == JsonConfigStatusOk;
}

bool updater_session_config_delete(void) {
    Storage* storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    // A replacement left by a cut write would bring the session back.
    storage_common_remove(storage, UPDATER_SESSION_FILE_PATH ".new");
    FS_Error error = storage_common_remove(storage, UPDATER_SESSION_FILE_PATH);
    mivo_record_close(RECORD_STORAGE);
    // A file that is already absent counts as deleted.
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

}  // extern "C"
