// Compressed stream decoders: gzip (zlib inflate) and heatshrink behind one
// table of operations. Input comes from a read callback; output is read in
// exact amounts, strictly forwards, with reset to start over.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    CompressTypeHeatshrink = 0,
    CompressTypeGzip = 1,
    CompressTypeMax = 2,
} CompressType;

// Fills up to `size` bytes; returns the count, 0 at the end, negative on error.
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct {
    uint16_t window_sz2;
    uint16_t lookahead_sz2;
    uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

typedef struct CompressStreamDecoder CompressStreamDecoder;

// Null when the decoder cannot be set up (zlib refused, or a heatshrink
// window/look-ahead the library does not accept: window 4..15 bits,
// look-ahead 3 bits up to one less than the window).
CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* read_context);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);
// Exactly `size` bytes or false: a stream that ends early never passes off
// a partly filled buffer as complete (tell() says how far it got).
bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
// Forward only, to an absolute position in the decoded bytes; a position
// behind the current one fails.
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);
size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);
// Starts over; the caller rewinds the source to the first compressed byte.
bool compress_stream_decoder_reset(CompressStreamDecoder* decoder);

#ifdef __cplusplus
}
#endif
