// A stream that is a thin layer over one storage file.
#include <toolbox/stream/file_stream.h>

#include <mivo/core/check.h>

#include <stdlib.h>

#include "stream/stream_i.h"

namespace {

// stream_base must stay first for the cast in as_file_stream. storage is kept so delete_and_insert
// can create its scratch file.
struct FileStream {
    Stream stream_base;
    Storage* storage;
    File* file;
};

void fs_free(Stream* stream);
bool fs_eof(Stream* stream);
void fs_clean(Stream* stream);
bool fs_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t fs_tell(Stream* stream);
size_t fs_size(Stream* stream);
size_t fs_write(Stream* stream, const uint8_t* data, size_t size);
size_t fs_read(Stream* stream, uint8_t* data, size_t size);
bool fs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* ctx);

constexpr StreamVTable kFileStreamVTable = {
    fs_free, fs_eof, fs_clean, fs_seek, fs_tell, fs_size, fs_write, fs_read, fs_delete_and_insert,
};

FileStream* as_file_stream(Stream* stream) {
    mivo_check(stream && stream->vtable == &kFileStreamVTable);
    return reinterpret_cast<FileStream*>(stream);
}

void fs_free(Stream* stream) {
    FileStream* fs = as_file_stream(stream);
    storage_file_free(fs->file);
    free(fs);
}

bool fs_eof(Stream* stream) {
    return storage_file_eof(as_file_stream(stream)->file);
}

// Truncating at offset 0 leaves an empty file.
void fs_clean(Stream* stream) {
    FileStream* fs = as_file_stream(stream);
    storage_file_seek(fs->file, 0, true);
    storage_file_truncate(fs->file);
}

// The target is computed in 64 bits, so an int32 offset added to the position or size cannot
// overflow. A target below 0 leaves the file at its start and returns false. A target past the end
// leaves it at the end and returns false, so a seek never grows the file. With size 100 and
// position 90, an offset of +20 ends at 100 and returns false.
bool fs_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    FileStream* fs = as_file_stream(stream);
    int64_t position = static_cast<int64_t>(storage_file_tell(fs->file));
    int64_t size = static_cast<int64_t>(storage_file_size(fs->file));
    int64_t target;
    switch (offset_type) {
    case StreamOffsetFromStart: target = offset; break;
    case StreamOffsetFromEnd: target = size + offset; break;
    case StreamOffsetFromCurrent: target = position + offset; break;
    default: target = -1; break;
    }
    if (target < 0) {
        storage_file_seek(fs->file, 0, true);
        return false;
    }
    if (target > size) {
        storage_file_seek(fs->file, static_cast<uint32_t>(size), true);
        return false;
    }
    if (target > 0xFFFFFFFF) return false;
    return storage_file_seek(fs->file, static_cast<uint32_t>(target), true);
}

size_t fs_tell(Stream* stream) {
    return static_cast<size_t>(storage_file_tell(as_file_stream(stream)->file));
}

size_t fs_size(Stream* stream) {
    return static_cast<size_t>(storage_file_size(as_file_stream(stream)->file));
}

size_t fs_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(as_file_stream(stream)->file, data, size);
}

size_t fs_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(as_file_stream(stream)->file, data, size);
}

// Builds the new contents in a scratch file. It copies the bytes before the current position, then
// whatever write_cb writes, then the rest after skipping delete_size bytes. The result is copied
// back from the start and the file truncated there. A 100-byte file at position 40, with 10
// deleted and 5 written, becomes 95 bytes at position 45.
bool fs_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* ctx) {
    FileStream* fs = as_file_stream(stream);
    Stream* scratch = file_stream_alloc(fs->storage);
    MivoString* name = mivo_string_alloc();
    MivoString* path = mivo_string_alloc();
    // Asks storage for a free name under /ext and builds the scratch path from it with the .pad
    // extension.
    storage_get_next_filename(fs->storage, "/ext", ".scratch", ".pad", name, 255);
    mivo_string_printf(path, "/ext/%s.pad", mivo_string_get_cstr(name));
    bool ok = file_stream_open(scratch, mivo_string_get_cstr(path), FSAM_READ_WRITE, FSOM_CREATE_NEW);
    bool created = ok;

    do {
        if (!ok) break;
        size_t head = stream_tell(stream);
        size_t size = stream_size(stream);
        // delete_size is clamped to the bytes after the position, so deleting past the end only
        // removes what is there.
        size_t remaining = size > head ? size - head : 0;
        if (delete_size > remaining) delete_size = remaining;
        size_t tail = remaining - delete_size;

        // The head is copied from the start of this stream, which leaves it positioned at the
        // first byte to delete.
        ok = stream_rewind(stream) && stream_copy(stream, scratch, head) == head;
        if (!ok) break;
        if (write_cb) {
            ok = write_cb(scratch, ctx);
            if (!ok) break;
        }
        // The caller ends up just after the inserted bytes, which is where write_cb left the
        // scratch file.
        size_t new_position = stream_tell(scratch);
        // The skip is done only when there is something to delete, because a zero seek would still
        // call fs_seek.
        ok = (delete_size == 0 || stream_seek(stream, static_cast<int32_t>(delete_size), StreamOffsetFromCurrent)) &&
             stream_copy(stream, scratch, tail) == tail;
        if (!ok) break;

        size_t new_size = stream_size(scratch);
        // Truncating after the copy cuts off old bytes when the new contents are shorter than the
        // file.
        ok = stream_rewind(scratch) && stream_rewind(stream) && stream_copy(scratch, stream, new_size) == new_size &&
             storage_file_truncate(fs->file) &&
             stream_seek(stream, static_cast<int32_t>(new_position), StreamOffsetFromStart);
    } while (false);

    stream_free(scratch);
    // The scratch file is removed whenever this call created it, whether or not the steps
    // succeeded.
    if (created) storage_common_remove(fs->storage, mivo_string_get_cstr(path));
    mivo_string_free(name);
    mivo_string_free(path);
    return ok;
}

}  // namespace

extern "C" {

// The File is allocated here but stays closed until file_stream_open.
Stream* file_stream_alloc(Storage* storage) {
    mivo_check(storage);
    auto* fs = static_cast<FileStream*>(calloc(1, sizeof(FileStream)));
    fs->stream_base.vtable = &kFileStreamVTable;
    fs->storage = storage;
    fs->file = storage_file_alloc(storage);
    return &fs->stream_base;
}

bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    return storage_file_open(as_file_stream(stream)->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* stream) {
    return storage_file_close(as_file_stream(stream)->file);
}

FS_Error file_stream_get_error(Stream* stream) {
    return storage_file_get_error(as_file_stream(stream)->file);
}

}  // extern "C"
