// The line parser of the resource manifest, for tests and fuzzing.
#pragma once

#include <update_lib/resource_manifest.h>

typedef enum {
    ResourceManifestLineEntry,  // the entry is filled
    ResourceManifestLineSkip,   // empty, unknown, malformed or unsafe: go on
    ResourceManifestLineEnd,    // a file size that does not parse ends the walk
} ResourceManifestLineResult;

// Parses one line (changed in place); the entry's name string must exist.
ResourceManifestLineResult resource_manifest_parse_line(MivoString* line, ResourceManifestEntry* entry);
