// The operation table behind every stream, and helpers shared by the kinds.
#pragma once

#include <toolbox/stream/stream.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void (*free)(Stream* stream);
    bool (*eof)(Stream* stream);
    void (*clean)(Stream* stream);
    bool (*seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*tell)(Stream* stream);
    size_t (*size)(Stream* stream);
    size_t (*write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*read)(Stream* stream, uint8_t* data, size_t size);
    bool (*delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* ctx);
} StreamVTable;

struct Stream {
    const StreamVTable* vtable;
};

// Like stream_read_line, but a line longer than `max_length` bytes is read to
// its end without being kept: the result is then empty and *too_long set.
bool stream_read_line_bounded(Stream* stream, MivoString* str_result, size_t max_length, bool* too_long);

#ifdef __cplusplus
}
#endif
