// The resource manifest ("/ext/Manifest"): one entry a line, read forwards
// and backwards through a buffered file stream.
//
// Lines longer than 1 KiB are skipped, and file or directory names that could
// leave the card's folder tree ("..", a drive prefix, a backslash, control
// characters, nothing left after dropping ".") are skipped with a warning.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <mivo/core/mivo_string.h>
#include <storage/storage.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RESOURCE_MANIFEST_PATH "/ext/Manifest"
#define RESOURCE_MANIFEST_LINE_MAX 1024

typedef enum {
    ResourceManifestEntryTypeUnknown = 0,
    ResourceManifestEntryTypeVersion = 1,
    ResourceManifestEntryTypeTimestamp = 2,
    ResourceManifestEntryTypeDirectory = 3,
    ResourceManifestEntryTypeFile = 4,
} ResourceManifestEntryType;

typedef struct {
    ResourceManifestEntryType type;
    MivoString* name;
    uint32_t size;
    uint8_t hash[16];
} ResourceManifestEntry;

typedef struct ResourceManifestReader ResourceManifestReader;

ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage);
void resource_manifest_reader_free(ResourceManifestReader* resource_manifest);
bool resource_manifest_reader_open(ResourceManifestReader* resource_manifest, const char* filename);
// The next entry, or null at the end (or at a file line whose size does not parse).
ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* resource_manifest);
// The entry before the one last returned (the last one once the forward walk
// has ended), or null at the start. Lines without an entry are passed over.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* resource_manifest);
bool resource_manifest_rewind(ResourceManifestReader* resource_manifest);

#ifdef __cplusplus
}
#endif
