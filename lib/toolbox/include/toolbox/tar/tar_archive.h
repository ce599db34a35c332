// A tar archive on the card, read directly or through a gzip or heatshrink
// decoder, and extracted under a destination folder.
//
// Outside input is never trusted: entry names with "..", a drive prefix, a
// backslash, control characters or nothing left after dropping "." segments
// are skipped with a warning; GNU long names and pax headers that carry a
// path fail the extraction (the entry would land under a cut name); a short
// write removes the partial file and fails.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <mivo/core/mivo_string.h>
#include <storage/storage.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TarArchive TarArchive;

typedef enum {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
    TarOpenModeReadGzip = 'g',
    TarOpenModeReadAuto = 'a',
} TarOpenMode;

// The first 7 bytes of a heatshrink-compressed archive.
#define HEATSHRINK_MAGIC "HSDS"
#define HEATSHRINK_HEADER_SIZE 7

// False skips the entry.
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);
// Rewrites an entry's name in place before extraction.
typedef void (*TarArchiveNameConverter)(MivoString* name);

TarArchive* tar_archive_alloc(Storage* storage);
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_free(TarArchive* archive);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);
// Position and size of the archive file (compressed bytes in compressed
// modes); false for an archive opened for writing.
bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total);
// Walks every entry (the whole stream in compressed modes) without writing
// anything: false when extraction would stop on the archive itself (a cut or
// damaged archive, an entry past its end, a name form that is refused).
// Hostile names pass: extraction skips them. Leaves the archive rewound.
bool tar_archive_check(TarArchive* archive);
bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter);

// Writing (TarOpenModeWrite): a folder entry, a file entry with its data
// from memory, and the end records. Names are relative ("a/b.txt").
bool tar_archive_add_dir(TarArchive* archive, const char* name);
bool tar_archive_add_file_from_memory(TarArchive* archive, const char* name, const void* data, size_t size);
bool tar_archive_finalize(TarArchive* archive);

#ifdef __cplusplus
}
#endif
