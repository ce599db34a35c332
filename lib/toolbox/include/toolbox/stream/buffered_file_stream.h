// A file stream with a 1024-byte cache in front, so that small reads and
// writes do not each become a storage request.
#pragma once

#include <storage/storage.h>
#include <toolbox/stream/stream.h>

#ifdef __cplusplus
extern "C" {
#endif

Stream* buffered_file_stream_alloc(Storage* storage);
bool buffered_file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
// Writes pending bytes first; if that fails the file stays open and false is returned.
bool buffered_file_stream_close(Stream* stream);
bool buffered_file_stream_sync(Stream* stream);
FS_Error buffered_file_stream_get_error(Stream* stream);

#ifdef __cplusplus
}
#endif
