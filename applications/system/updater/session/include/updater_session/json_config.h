// A small JSON key-value file: created when missing, missing keys written
// back with their defaults when the config is released.
//
// The file is replaced, never rewritten in place: the new content goes to
// "<path>.new", which then takes the old file's place, and an open finds
// the new file if a power cut came between the two steps. Files above
// JSON_CONFIG_MAX_SIZE bytes and roots that are not objects read as unparsable.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JSON_CONFIG_MAX_SIZE 4096

typedef struct JsonConfig JsonConfig;

typedef enum {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1,
    JsonConfigStatusError = 2,
} JsonConfigStatus;

JsonConfig* json_config_alloc(void);
JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path);
// Stores the key's boolean in *val; a missing or non-boolean key takes the
// default (written back) when one is given. Key lookup ignores case.
JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* val, const bool* val_default);
JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val);
// Writes the file back if anything changed, then releases everything.
JsonConfigStatus json_config_free(JsonConfig* inst);

#ifdef __cplusplus
}
#endif
