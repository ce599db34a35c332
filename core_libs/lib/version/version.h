// The build's version record, filled in from git by the build.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copied into the magic field of both records that version.cpp builds.
#define VERSION_MAGIC 0xBE40U
#define VERSION_MAJOR 1U
#define VERSION_MINOR 1U
#define VERSION_TARGET 21U

// Filled field by field, in this order, from the VERSION_* values by version.cpp. The string
// fields point at static text.
typedef struct Version {
    uint16_t magic;
    uint8_t major;
    uint8_t minor;
    const char* git_hash;
    const char* git_branch;
    const char* build_date;
    const char* version;
    uint8_t target;
    bool build_is_dirty;
    const char* firmware_origin;
    const char* git_origin;
} Version;

// Points at a static record that stays valid for the program's whole run.
const Version* version_get(void);

// Given null, these return the values of this build.
const char* version_get_githash(const Version* version);
const char* version_get_gitbranch(const Version* version);
const char* version_get_gitbranchnum(const Version* version);
const char* version_get_builddate(const Version* version);
const char* version_get_version(const Version* version);
uint8_t version_get_target(const Version* version);
// For a null argument this is always false, even when the build itself is dirty.
bool version_get_dirty_flag(const Version* version);
const char* version_get_firmware_origin(const Version* version);
const char* version_get_git_origin(const Version* version);

#ifdef __cplusplus
}
#endif
