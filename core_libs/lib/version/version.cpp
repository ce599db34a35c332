/*
 * Serves the build's version record through C accessors. version_get returns the record built with
 * the build's real dirty flag. Each getter reads one field from the record it is given, or from a
 * compiled-in copy of this build's values when given null. The two copies differ only in the dirty
 * flag, which the null fallback always reports as false. The branch-number getter ignores its
 * argument and always returns "0".
 */
#include "version.h"

#include "version_info.h"

namespace {
// Not dirty in the compiled-in fallback: null stands for "this build".
constexpr Version fallback = {
    VERSION_MAGIC, VERSION_MAJOR,  VERSION_MINOR, VERSION_GIT_HASH,  VERSION_GIT_BRANCH, VERSION_BUILD_DATE,
    VERSION_TEXT,  VERSION_TARGET, false,         VERSION_ORIGIN,    VERSION_GIT_ORIGIN,
};

constexpr Version version = {
    VERSION_MAGIC, VERSION_MAJOR,  VERSION_MINOR,    VERSION_GIT_HASH, VERSION_GIT_BRANCH, VERSION_BUILD_DATE,
    VERSION_TEXT,  VERSION_TARGET, VERSION_IS_DIRTY, VERSION_ORIGIN,   VERSION_GIT_ORIGIN,
};

// Lets every getter accept null without a separate branch of its own.
const Version& pick(const Version* given) {
    return given ? *given : fallback;
}
}  // namespace

extern "C" {

const Version* version_get(void) {
    return &version;
}

const char* version_get_githash(const Version* v) {
    return pick(v).git_hash;
}

const char* version_get_gitbranch(const Version* v) {
    return pick(v).git_branch;
}

const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    // Returns a constant whatever the record says.
    return "0";
}

const char* version_get_builddate(const Version* v) {
    return pick(v).build_date;
}

const char* version_get_version(const Version* v) {
    return pick(v).version;
}

uint8_t version_get_target(const Version* v) {
    return pick(v).target;
}

bool version_get_dirty_flag(const Version* v) {
    return pick(v).build_is_dirty;
}

const char* version_get_firmware_origin(const Version* v) {
    return pick(v).firmware_origin;
}

const char* version_get_git_origin(const Version* v) {
    return pick(v).git_origin;
}

}  // extern "C"
