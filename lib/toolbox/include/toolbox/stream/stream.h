// Streams: a seekable byte sequence behind a table of operations, and the
// generic algorithms over any stream (lines, character search, copy).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <mivo/core/mivo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Stream Stream;

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef enum {
    StreamDirectionForward = 0,
    StreamDirectionBackward = 1,
} StreamDirection;

// Writes the bytes to be inserted into `stream`.
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
void stream_clean(Stream* stream);
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
// Replaces `delete_size` bytes at the position by what `write_callback`
// writes (nothing when it is null); the position ends after the new bytes.
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context);

bool stream_rewind(Stream* stream);
// The next line with its line feed (carriage returns dropped); false when
// nothing was left.
bool stream_read_line(Stream* stream, MivoString* str_result);
// Moves onto the next (or previous) occurrence of `c`; the character under
// the position is not a match going forward. On failure the position is kept.
bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction);
// Copies in 512-byte chunks; returns the bytes of chunks fully read and written.
size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size);

#ifdef __cplusplus
}
#endif
