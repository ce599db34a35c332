// Inside of anim_file: the on-disk layout and the byte source the reader
// works on, so that tools and fuzz targets can feed it from memory.
#pragma once

#include <anim_file/anim_file.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANIM_FILE_SIGNATURE "bicycle0"
#define ANIM_FILE_HEADER_SIZE 36u
#define ANIM_FILE_SECTION_RECORD_SIZE 14u  // without the name
#define ANIM_FILE_FRAME_HEADER_SIZE 4u
// The sections chunk is held in memory for the whole run: a file may not ask
// for more than this (a few hundred sections).
#define ANIM_FILE_SECTIONS_MAX 4096u

// Where the bytes come from. `read` returns the count read; `seek` is from
// the start of the file; `close` releases the context.
typedef struct {
    void* context;
    size_t (*read)(void* context, void* buffer, size_t size);
    bool (*seek)(void* context, uint32_t offset);
    uint64_t (*size)(void* context);
    void (*close)(void* context);
} AnimFileSource;

// Takes the source over: it is closed when the file is freed, and at once
// when opening fails.
AnimFile* anim_file_alloc_source(const AnimFileSource* source);

// Packed picture size of one frame: 3 bytes a pixel, or two pixels a byte
// with a last byte of its own for an odd pixel count.
uint32_t anim_file_packed_size(AnimFileColorFormat format, uint32_t width, uint32_t height);

// RLE decoding over blocks of `block` bytes into exactly `out_size` bytes.
bool anim_file_rle_decode(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size, size_t block);

#ifdef __cplusplus
}
#endif
