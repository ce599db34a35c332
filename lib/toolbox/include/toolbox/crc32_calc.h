// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, initial value
// and result inverted), over memory or over a whole storage file.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <storage/storage.h>

#ifdef __cplusplus
extern "C" {
#endif

// Percent done (0..100) of a file CRC.
typedef void (*FileCrcProgressCb)(uint8_t progress, void* context);

// Continues a running CRC: start with 0, chain calls over consecutive pieces.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

// CRC of the whole file from position 0, read in 512-byte chunks; the
// progress callback (may be null) is called at every 512-byte boundary. A
// file that cannot be rewound or read to its end gives the CRC of what was
// read, with an error logged; use crc32_calc_file_checked to tell.
uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context);

// The same, true only when every byte up to the size taken at the start was
// read.
bool crc32_calc_file_checked(File* file, FileCrcProgressCb progress_cb, void* context, uint32_t* crc);

#ifdef __cplusplus
}
#endif
