// The update session file: four flags that say which payloads of the
// package this run installs.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATER_SESSION_FILE_PATH "/ext/.update_session.json"

typedef struct {
    bool do_update_u5_firmware;
    bool do_update_917_firmware;
    bool do_update_917_radio_stack;
    bool do_update_resources;
} UpdaterSessionConfig;

// Loads the flags (true for every one missing); the flags are usable even
// when false is returned.
bool updater_session_config_load(UpdaterSessionConfig* config);
bool updater_session_config_delete(void);

#ifdef __cplusplus
}
#endif
