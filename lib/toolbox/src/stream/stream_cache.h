// The buffered stream's 1024-byte cache.
#pragma once

#include <toolbox/stream/stream.h>

// Capacity of each cache, and so the most bytes one fill or one flush moves.
#define STREAM_CACHE_SIZE 1024u

typedef struct StreamCache StreamCache;

StreamCache* stream_cache_alloc(void);
void stream_cache_free(StreamCache* cache);
void stream_cache_drop(StreamCache* cache);
bool stream_cache_at_end(StreamCache* cache);
size_t stream_cache_size(StreamCache* cache);
size_t stream_cache_pos(StreamCache* cache);
// Replaces the whole contents with up to the capacity read from the stream, with the cursor at 0.
size_t stream_cache_fill(StreamCache* cache, Stream* stream);
bool stream_cache_flush(StreamCache* cache, Stream* stream);
size_t stream_cache_read(StreamCache* cache, uint8_t* data, size_t size);
size_t stream_cache_write(StreamCache* cache, const uint8_t* data, size_t size);
// Moves the cursor by at most offset within the cached bytes and returns the signed distance
// moved.
int32_t stream_cache_seek(StreamCache* cache, int32_t offset);
