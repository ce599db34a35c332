// A file stream behind a 1024-byte cache. The cache is either a window of
// bytes read from the file (the file stands after them) or bytes written by
// the caller that belong at the file's position (sync_pending).
#include <toolbox/stream/buffered_file_stream.h>

#include <mivo/core/check.h>
#include <toolbox/stream/file_stream.h>

#include <stdlib.h>

#include "stream/stream_cache.h"
#include "stream/stream_i.h"

namespace {

// stream_base must stay first so that a Stream* can be cast back in as_buffered. When sync_pending
// is true, the cache holds caller bytes not yet written and the file stands at the cache's first
// byte. When it is false, the cache is read-ahead and the file stands just after its last byte.
struct BufferedFileStream {
    Stream stream_base;
    Stream* file_stream;
    StreamCache* cache;
    bool sync_pending;
};

void bfs_free(Stream* stream);
bool bfs_eof(Stream* stream);
void bfs_clean(Stream* stream);
bool bfs_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t bfs_tell(Stream* stream);
size_t bfs_size(Stream* stream);
size_t bfs_write(Stream* stream, const uint8_t* data, size_t size);
size_t bfs_read(Stream* stream, uint8_t* data, size_t size);
bool bfs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* ctx);

// Its address identifies this kind of stream in as_buffered.
constexpr StreamVTable kBufferedFileStreamVTable = {
    bfs_free, bfs_eof, bfs_clean, bfs_seek, bfs_tell, bfs_size, bfs_write, bfs_read, bfs_delete_and_insert,
};

BufferedFileStream* as_buffered(Stream* stream) {
    mivo_check(stream && stream->vtable == &kBufferedFileStreamVTable);
    return reinterpret_cast<BufferedFileStream*>(stream);
}

// Brings the file back to the logical position after reading ahead.
bool unread(BufferedFileStream* s) {
    bool ok = true;
    size_t size = stream_cache_size(s->cache);
    if (size > 0) {
        size_t pos = stream_cache_pos(s->cache);
        if (pos < size) {
            ok = stream_seek(s->file_stream, static_cast<int32_t>(pos) - static_cast<int32_t>(size),
                             StreamOffsetFromCurrent);
        }
        stream_cache_drop(s->cache);
    }
    return ok;
}

// Writes the whole cache, then steps back over any cached bytes past the caller's position. With
// 100 bytes written and a seek back of 40 inside the cache (size 100, position 60), it writes 100
// and seeks -40. The flag is cleared even when the write fails.
bool flush(BufferedFileStream* s) {
    size_t rest = stream_cache_size(s->cache) - stream_cache_pos(s->cache);
    bool ok = stream_cache_flush(s->cache, s->file_stream);
    if (ok && rest > 0) ok = stream_seek(s->file_stream, -static_cast<int32_t>(rest), StreamOffsetFromCurrent);
    s->sync_pending = false;
    return ok;
}

// Either branch leaves the file at the logical position with an empty cache. Calls that act on the
// inner file directly depend on that.
bool sync_file(BufferedFileStream* s) {
    return s->sync_pending ? flush(s) : unread(s);
}

void bfs_free(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    if (s->sync_pending) flush(s);
    stream_free(s->file_stream);
    stream_cache_free(s->cache);
    free(s);
}

bool bfs_eof(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    // Pending bytes may lie past the file's end, so end of stream is judged against the size that
    // counts them.
    if (s->sync_pending) return bfs_tell(stream) >= bfs_size(stream);
    return stream_eof(s->file_stream) && stream_cache_at_end(s->cache);
}

void bfs_clean(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    s->sync_pending = false;
    stream_cache_drop(s->cache);
    stream_clean(s->file_stream);
}

bool bfs_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    BufferedFileStream* s = as_buffered(stream);
    if (offset_type == StreamOffsetFromCurrent) {
        // stream_cache_seek returns how far it moved inside the cache, and only the remainder goes
        // to the file. From position 10 of 100, an offset of +150 moves 90 in the cache and 60 in
        // the file.
        offset -= stream_cache_seek(s->cache, offset);
        if (offset == 0) return true;
    }
    if (s->sync_pending) {
        if (!flush(s)) return false;
    } else {
        // A negative remainder means the cache cursor reached 0, which in read mode lies a full
        // cache size behind the file position. The file seek must therefore also cover the cached
        // bytes.
        if (offset_type == StreamOffsetFromCurrent && offset < 0) {
            offset -= static_cast<int32_t>(stream_cache_size(s->cache));
        }
        stream_cache_drop(s->cache);
    }
    return stream_seek(s->file_stream, offset, offset_type);
}

size_t bfs_tell(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    size_t file_position = stream_tell(s->file_stream);
    if (s->sync_pending) return file_position + stream_cache_pos(s->cache);
    // In read mode the file is past the cache. With the file at 2048 after a 1024-byte fill and
    // the cursor at 100, the logical position is 2048 + 100 - 1024 = 1124.
    return file_position + stream_cache_pos(s->cache) - stream_cache_size(s->cache);
}

size_t bfs_size(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    size_t size = stream_size(s->file_stream);
    if (s->sync_pending) {
        size_t file_position = stream_tell(s->file_stream);
        size_t cached = stream_cache_size(s->cache);
        // Pending bytes can extend the file. A 500-byte file with the file position at 450 and 100
        // cached bytes reports 550.
        if (size - file_position < cached) size = file_position + cached;
    }
    return size;
}

size_t bfs_write(Stream* stream, const uint8_t* data, size_t size) {
    BufferedFileStream* s = as_buffered(stream);
    // Leaving read mode first moves the file back to the logical position, where the pending cache
    // will start.
    if (!s->sync_pending && !unread(s)) return 0;
    size_t done = 0;
    for (;;) {
        s->sync_pending = true;
        done += stream_cache_write(s->cache, data + done, size - done);
        if (done == size) break;
        s->sync_pending = false;
        // The cache filled only when its cursor reached 1024, so nothing lies past the cursor. The
        // plain cache flush is enough here, with no seek back.
        if (!stream_cache_flush(s->cache, s->file_stream)) break;
    }
    return done;
}

// Cached bytes are served first. When they run out, pending bytes are flushed so the file reaches
// the logical position, and then up to 1024 new bytes are read ahead. A fill of 0 ends the read
// short.
size_t bfs_read(Stream* stream, uint8_t* data, size_t size) {
    BufferedFileStream* s = as_buffered(stream);
    size_t done = 0;
    for (;;) {
        done += stream_cache_read(s->cache, data + done, size - done);
        if (done == size) break;
        if (s->sync_pending && !flush(s)) break;
        if (stream_cache_fill(s->cache, s->file_stream) == 0) break;
    }
    return done;
}

bool bfs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* ctx) {
    BufferedFileStream* s = as_buffered(stream);
    if (!sync_file(s)) return false;
    return stream_delete_and_insert(s->file_stream, delete_size, write_cb, ctx);
}

}  // namespace

extern "C" {

// The inner file stream and the cache belong to this stream and are freed by bfs_free.
Stream* buffered_file_stream_alloc(Storage* storage) {
    auto* s = static_cast<BufferedFileStream*>(calloc(1, sizeof(BufferedFileStream)));
    s->stream_base.vtable = &kBufferedFileStreamVTable;
    s->file_stream = file_stream_alloc(storage);
    s->cache = stream_cache_alloc();
    s->sync_pending = false;
    return &s->stream_base;
}

// Any cached bytes, pending ones included, are discarded without being written.
bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    BufferedFileStream* s = as_buffered(stream);
    stream_cache_drop(s->cache);
    s->sync_pending = false;
    return file_stream_open(s->file_stream, path, access_mode, open_mode);
}

bool buffered_file_stream_close(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    if (!sync_file(s)) return false;
    return file_stream_close(s->file_stream);
}

bool buffered_file_stream_sync(Stream* stream) {
    BufferedFileStream* s = as_buffered(stream);
    // Only pending bytes are written. A read-ahead cache is kept, and the file stays past it.
    return s->sync_pending ? flush(s) : true;
}

FS_Error buffered_file_stream_get_error(Stream* stream) {
    return file_stream_get_error(as_buffered(stream)->file_stream);
}

}  // extern "C"

