// Generic algorithms over any stream. Lines and character searches work in
// 32-byte chunks on the stack; copies use one 512-byte heap buffer.
#include "stream/stream_i.h"

#include <mivo/core/check.h>

#include <stdlib.h>

namespace {
constexpr size_t kChunk = 32;
constexpr size_t kCopyChunk = 512;
}  // namespace

extern "C" {

// This and the eight calls after it check the stream and dispatch through its operation table, so
// one algorithm works on every kind of stream.
void stream_free(Stream* stream) {
    mivo_check(stream);
    stream->vtable->free(stream);
}

bool stream_eof(Stream* stream) {
    mivo_check(stream);
    return stream->vtable->eof(stream);
}

void stream_clean(Stream* stream) {
    mivo_check(stream);
    stream->vtable->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    mivo_check(stream);
    return stream->vtable->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    mivo_check(stream);
    return stream->vtable->tell(stream);
}

size_t stream_size(Stream* stream) {
    mivo_check(stream);
    return stream->vtable->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    mivo_check(stream);
    return stream->vtable->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    mivo_check(stream);
    return stream->vtable->read(stream, data, size);
}

bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* context) {
    mivo_check(stream);
    return stream->vtable->delete_and_insert(stream, delete_size, write_callback, context);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

// Reads 32-byte chunks, and a '\r' is dropped wherever it appears. The check runs before each
// push, so with max_length 4, "abcd\n" fits while "abcde\n" is too long. When too long, the result
// is emptied and the rest of the line is still consumed.
bool stream_read_line_bounded(Stream* stream, MivoString* str_result, size_t max_length, bool* too_long) {
    mivo_check(stream && str_result);
    mivo_string_reset(str_result);
    bool overflow = false;
    bool any = false;
    uint8_t buffer[kChunk];
    for (;;) {
        size_t n = stream_read(stream, buffer, kChunk);
        if (n == 0) break;
        any = true;
        bool newline = false;
        for (size_t i = 0; i < n; i++) {
            if (buffer[i] == '\r') continue;
            if (buffer[i] == '\n') {
                newline = true;
                // Gives back the bytes read past the newline. If the newline is at index 5 of a
                // 32-byte chunk, the seek is -26 and the stream stands right after it. The '\n' is
                // kept only if that seek worked.
                bool back = stream_seek(stream, static_cast<int32_t>(i) - static_cast<int32_t>(n) + 1,
                                        StreamOffsetFromCurrent);
                if (back && !overflow) mivo_string_push_back(str_result, '\n');
                break;
            }
            if (overflow) continue;
            if (mivo_string_size(str_result) >= max_length) {
                overflow = true;
                mivo_string_reset(str_result);
                continue;
            }
            mivo_string_push_back(str_result, static_cast<char>(buffer[i]));
        }
        if (newline) break;
    }
    if (too_long) *too_long = overflow;
    // A too-long line counts as a line read even though the result is empty. Otherwise a line
    // holding only '\r' bytes gives false.
    if (overflow) return any;
    return !mivo_string_empty(str_result);
}

bool stream_read_line(Stream* stream, MivoString* str_result) {
    // SIZE_MAX is never reached, so no line counts as too long.
    return stream_read_line_bounded(stream, str_result, SIZE_MAX, nullptr);
}

bool stream_seek_to_char(Stream* stream, char c, StreamDirection direction) {
    mivo_check(stream);
    const size_t anchor_start = stream_tell(stream);
    bool found = false;
    uint8_t buffer[kChunk];

    if (direction == StreamDirectionForward) {
        // The search starts one byte past the current position, so a match there is not found
        // again. At the end of the stream the seek fails and nothing is found.
        if (stream_seek(stream, 1, StreamOffsetFromCurrent)) {
            for (;;) {
                size_t n = stream_read(stream, buffer, kChunk);
                size_t i = 0;
                for (; i < n; i++) {
                    if (buffer[i] == static_cast<uint8_t>(c)) break;
                }
                if (i < n) {
                    // Moves back from the end of the chunk onto the match: with 32 bytes read and
                    // the match at 3, the seek is -29.
                    found = stream_seek(stream, static_cast<int32_t>(i) - static_cast<int32_t>(n),
                                        StreamOffsetFromCurrent);
                    break;
                }
                if (n < kChunk) break;
            }
        }
    } else if (direction == StreamDirectionBackward) {
        // Reads 32-byte blocks ending at anchor and scans each from its last byte down, so the
        // nearest earlier match wins. From position 70 the blocks are [38,70), [6,38) and [0,6).
        size_t anchor = anchor_start;
        while (anchor > 0) {
            size_t chunk = anchor < kChunk ? anchor : kChunk;
            anchor -= chunk;
            // A failed seek or a short read is card trouble: the search
            // ends without a match instead of stopping the device.
            if (!stream_seek(stream, static_cast<int32_t>(anchor), StreamOffsetFromStart)) break;
            size_t n = stream_read(stream, buffer, chunk);
            if (n != chunk) break;
            bool hit = false;
            for (size_t k = n; k-- > 0;) {
                if (buffer[k] == static_cast<uint8_t>(c)) {
                    found = stream_seek(stream, static_cast<int32_t>(anchor + k), StreamOffsetFromStart);
                    hit = true;
                    break;
                }
            }
            if (hit) break;
            if (n != kChunk) break;
        }
    }
    // On a miss, the stream returns to where the search started.
    if (!found) stream_seek(stream, static_cast<int32_t>(anchor_start), StreamOffsetFromStart);
    return found;
}

// Copies in 512-byte heap chunks and stops at the first short read or write. Only whole chunks
// count in the result: if the second read of a 1000-byte copy returns 400, the result is 512.
size_t stream_copy(Stream* stream_from, Stream* stream_to, size_t size) {
    mivo_check(stream_from && stream_to);
    auto* buffer = static_cast<uint8_t*>(malloc(kCopyChunk));
    size_t copied = 0;
    while (copied < size) {
        size_t chunk = size - copied < kCopyChunk ? size - copied : kCopyChunk;
        if (stream_read(stream_from, buffer, chunk) != chunk) break;
        if (stream_write(stream_to, buffer, chunk) != chunk) break;
        copied += chunk;
    }
    free(buffer);
    return copied;
}

}  // extern "C"
