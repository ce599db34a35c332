/*
 * Keeps a fixed 1024-byte buffer with a fill level (data_size) and a cursor (position), holding
 * position <= data_size <= capacity, which check_cache asserts on every call. fill and flush move
 * the whole buffer to or from a stream and leave the cursor at 0. read, write and seek move only
 * within the buffer and return how far they got, so the caller can pass the rest to the file.
 */
#include "stream/stream_cache.h"

#include <mivo/core/check.h>

#include <stdlib.h>
#include <string.h>

struct StreamCache {
    uint8_t data[STREAM_CACHE_SIZE];
    size_t data_size;
    size_t position;
};

namespace {
void check_cache(const StreamCache* cache) {
    mivo_check(cache && cache->position <= cache->data_size && cache->data_size <= STREAM_CACHE_SIZE);
}
}  // namespace

StreamCache* stream_cache_alloc(void) {
    return static_cast<StreamCache*>(calloc(1, sizeof(StreamCache)));
}

void stream_cache_free(StreamCache* cache) {
    mivo_check(cache);
    free(cache);
}

void stream_cache_drop(StreamCache* cache) {
    check_cache(cache);
    cache->data_size = 0;
    cache->position = 0;
}

bool stream_cache_at_end(StreamCache* cache) {
    check_cache(cache);
    return cache->position == cache->data_size;
}

size_t stream_cache_size(StreamCache* cache) {
    check_cache(cache);
    return cache->data_size;
}

size_t stream_cache_pos(StreamCache* cache) {
    check_cache(cache);
    return cache->position;
}

size_t stream_cache_fill(StreamCache* cache, Stream* stream) {
    check_cache(cache);
    size_t n = stream_read(stream, cache->data, STREAM_CACHE_SIZE);
    cache->data_size = n;
    cache->position = 0;
    return n;
}

// The cache is emptied even after a short write, and only the result reports the loss.
bool stream_cache_flush(StreamCache* cache, Stream* stream) {
    check_cache(cache);
    size_t n = stream_write(stream, cache->data, cache->data_size);
    bool ok = n == cache->data_size;
    cache->data_size = 0;
    cache->position = 0;
    return ok;
}

size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size) {
    check_cache(cache);
    size_t n = cache->data_size - cache->position;
    if (size < n) n = size;
    memcpy(data, cache->data + cache->position, n);
    cache->position += n;
    return n;
}

size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size) {
    check_cache(cache);
    size_t n = STREAM_CACHE_SIZE - cache->position;
    if (size < n) n = size;
    memcpy(cache->data + cache->position, data, n);
    cache->position += n;
    // Writing past the old end extends the fill level. Writing over existing bytes never shrinks
    // it.
    if (cache->position > cache->data_size) cache->data_size = cache->position;
    return n;
}

// Clamps the move to the buffer and returns the distance taken. At position 10 of 100, an offset
// of -30 moves -10 and returns -10. An offset of 0 moves nothing.
int32_t stream_cache_seek(StreamCache* cache, int32_t offset) {
    check_cache(cache);
    int32_t n;
    if (offset > 0) {
        auto ahead = static_cast<int32_t>(cache->data_size - cache->position);
        n = offset < ahead ? offset : ahead;
    } else {
        int32_t behind = -static_cast<int32_t>(cache->position);
        n = offset > behind ? offset : behind;
    }
    cache->position = static_cast<size_t>(static_cast<int32_t>(cache->position) + n);
    return n;
}
