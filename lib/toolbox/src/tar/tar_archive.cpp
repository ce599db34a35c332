// A tar archive on the card: microtar over the archive file, directly or
// through a decoder, and extraction under a destination folder.
#include <toolbox/tar/tar_archive.h>

#include <mivo/core/check.h>
#include <mivo/core/kernel.h>
#include <mivo/core/log.h>

#include <microtar.h>
#include <stdlib.h>
#include <string.h>
#include <toolbox/compress.h>
#include <toolbox/path.h>

#include "tar/tar_archive_i.h"


#define TAG "TarArch"

namespace {

// Size of the heap buffer allocated for each extracted file, and the largest piece read per
// mtar_read_data call.
constexpr size_t kCopyBufferSize = 16384;
// With a 25 ms delay after each failed attempt, opening an output file can wait up to about 250
// ms.
constexpr int kOpenAttempts = 10;
constexpr uint32_t kOpenRetryDelayMs = 25;
// Passed as the third field of the heatshrink decoder configuration.
constexpr uint16_t kHeatshrinkInputBuffer = 16384;
// A pax header larger than this is not one tar writes for a single entry.
constexpr uint64_t kPaxMaxSize = 16384;

// The stream mtar reads in compressed modes. It holds the archive file, the decoder reading from
// it, and the count of bytes before the compressed data, which a rewind seeks past.
struct CompressStream {
    File* stream;
    CompressStreamDecoder* decoder;
    uint32_t header_skip;
};

}  // namespace

// stream is allocated once and reused by every open of this archive. tar_open must be set before
// any mtar call. writing decides which calls are allowed: the add and finalize calls require it,
// while unpack, check and progress refuse it.
struct TarArchive {
    Storage* storage;
    File* stream;
    mtar_t tar;
    bool tar_open;
    bool writing;
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
};

namespace {

// ---- plain file operations ---------------------------------------------------------

int fs_read(mtar_t* tar, void* data, unsigned size) {
    // mtar needs whole reads, so any short read is reported as a failure.
    File* file = static_cast<File*>(tar->stream);
    return storage_file_read(file, data, size) == size ? MTAR_ESUCCESS : MTAR_EREADFAIL;
}

int fs_write(mtar_t* tar, const void* data, unsigned size) {
    File* file = static_cast<File*>(tar->stream);
    return storage_file_write(file, data, size) == size ? MTAR_ESUCCESS : MTAR_EWRITEFAIL;
}

int fs_seek(mtar_t* tar, uint64_t position) {
    File* file = static_cast<File*>(tar->stream);
    // Storage seeks take 32-bit offsets, so a larger position fails instead of wrapping.
    if (position > 0xFFFFFFFFu) return MTAR_ESEEKFAIL;
    return storage_file_seek(file, static_cast<uint32_t>(position), true) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

// Only closes the file. The File itself belongs to TarArchive and is freed in tar_archive_free.
int fs_close(mtar_t* tar) {
    File* file = static_cast<File*>(tar->stream);
    if (file && storage_file_is_open(file)) storage_file_close(file);
    return MTAR_ESUCCESS;
}

constexpr mtar_ops_t filesystem_ops = {fs_read, fs_write, fs_seek, fs_close};

// ---- decompressing operations ------------------------------------------------------

int32_t file_read_cb(void* context, uint8_t* buffer, size_t size) {
    // Input for the decoder. A read of 0 with no file error means end of file, and -1 signals an
    // error.
    File* file = static_cast<File*>(context);
    size_t n = storage_file_read(file, buffer, size);
    if (n == 0 && storage_file_get_error(file) != FSE_OK) return -1;
    return static_cast<int32_t>(n);
}

int cs_read(mtar_t* tar, void* data, unsigned size) {
    auto* cs = static_cast<CompressStream*>(tar->stream);
    return compress_stream_decoder_read(cs->decoder, static_cast<uint8_t*>(data), size) ? MTAR_ESUCCESS
                                                                                        : MTAR_EREADFAIL;
}

int cs_seek(mtar_t* tar, uint64_t position) {
    auto* cs = static_cast<CompressStream*>(tar->stream);
    // Position 0 restarts decoding from scratch: the file goes back to just after the heatshrink
    // header (offset 0 for gzip) and the decoder is reset.
    if (position == 0) {
        if (!storage_file_seek(cs->stream, cs->header_skip, true)) return MTAR_ESEEKFAIL;
        return compress_stream_decoder_reset(cs->decoder) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
    }
    if (position > SIZE_MAX) return MTAR_ESEEKFAIL;
    return compress_stream_decoder_seek(cs->decoder, static_cast<size_t>(position)) ? MTAR_ESUCCESS
                                                                                      : MTAR_ESEEKFAIL;
}

// Frees the decoder and the CompressStream and closes the File without freeing it. tar->stream is
// cleared so nothing points at freed memory.
int cs_close(mtar_t* tar) {
    auto* cs = static_cast<CompressStream*>(tar->stream);
    compress_stream_decoder_free(cs->decoder);
    if (storage_file_is_open(cs->stream)) storage_file_close(cs->stream);
    free(cs);
    tar->stream = nullptr;
    return MTAR_ESUCCESS;
}

// There is no write operation, so compressed archives can only be read.
constexpr mtar_ops_t compress_ops = {cs_read, nullptr, cs_seek, cs_close};

// ---- detection -----------------------------------------------------------------------

bool probe(File* file, uint32_t offset, void* buffer, size_t size) {
    return storage_file_seek(file, offset, true) && storage_file_read(file, buffer, size) == size;
}

// The probes run in a fixed order: the heatshrink magic at offset 0, then three bytes at offset 0,
// then 8 bytes at offset 257. An unrecognized file is read as plain tar with a warning. The result
// is false only when the file cannot be opened.
bool detect_archive_mode(Storage* storage, const char* path, TarOpenMode* mode) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
    if (!ok) {
        MIVO_LOG_E(TAG, "Cannot open file: %s", path);
    } else {
        uint8_t magic[8];
        if (probe(file, 0, magic, 4) && memcmp(magic, HEATSHRINK_MAGIC, 4) == 0) {
            MIVO_LOG_D(TAG, "Heatshrink detected");
            *mode = TarOpenModeReadHeatshrink;
        } else if (probe(file, 0, magic, 4) && magic[0] == 0x1F && magic[1] == 0x8B && magic[2] == 0x08) {
            MIVO_LOG_D(TAG, "Gzip detected");
            *mode = TarOpenModeReadGzip;
        } else if (probe(file, 257, magic, 8) && memcmp(magic, "ustar\0" "00", 8) == 0) {
            MIVO_LOG_D(TAG, "Tarball detected");
            *mode = TarOpenModeRead;
        } else {
            MIVO_LOG_W(TAG, "File format cannot be recognized, assuming TAR");
            *mode = TarOpenModeRead;
        }
    }
    storage_file_free(file);
    return ok;
}

// ---- extraction ------------------------------------------------------------------------

// Creates every folder of `relative` below `destination` (the last segment
// too when `include_last`).
bool make_folders(Storage* storage, const char* destination, const char* relative, bool include_last) {
    MivoString* path = mivo_string_alloc();
    mivo_string_set_str(path, destination);
    path_cleanup(path);
    size_t base = mivo_string_size(path);
    bool ok = true;
    size_t length = strlen(relative);
    for (size_t i = 0; i <= length && ok; i++) {
        bool end = i == length;
        if (relative[i] != '/' && !end) continue;
        if (end && !include_last) break;
        mivo_string_left(path, base);
        mivo_string_push_back(path, '/');
        for (size_t k = 0; k < i; k++) mivo_string_push_back(path, relative[k]);
        ok = storage_simply_mkdir(storage, mivo_string_get_cstr(path));
    }
    mivo_string_free(path);
    return ok;
}

bool extract_current_file(TarArchive* archive, const char* dst_path) {
    File* out = storage_file_alloc(archive->storage);
    bool opened = false;
    for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
        if (storage_file_open(out, dst_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            opened = true;
            break;
        }
        MIVO_LOG_W(TAG, "Failed to open '%s', reties: %d", dst_path, kOpenAttempts - attempt - 1);
        // The handle is closed after each failed open so the next attempt starts from a closed
        // File.
        storage_file_close(out);
        mivo_delay_ms(kOpenRetryDelayMs);
    }
    if (!opened) {
        storage_file_free(out);
        return false;
    }

    auto* buffer = static_cast<uint8_t*>(malloc(kCopyBufferSize));
    bool ok = true;
    // remaining_data is mtar's count of unread bytes in the current entry. A 40000-byte entry is
    // copied as 16384, 16384 and 7232.
    while (archive->tar.remaining_data > 0) {
        unsigned chunk = archive->tar.remaining_data < kCopyBufferSize
                             ? static_cast<unsigned>(archive->tar.remaining_data)
                             : static_cast<unsigned>(kCopyBufferSize);
        int err = mtar_read_data(&archive->tar, buffer, chunk);
        if (err != MTAR_ESUCCESS) {
            MIVO_LOG_E(TAG, "Failed to read data for '%s': %s", dst_path, mtar_strerror(err));
            ok = false;
            break;
        }
        // Every byte must reach the card; a full card shows up as a short write.
        size_t written = storage_file_write(out, buffer, chunk);
        if (written != chunk) {
            MIVO_LOG_E(TAG, "Short write to '%s': %u of %u bytes", dst_path, static_cast<unsigned>(written), chunk);
            ok = false;
            break;
        }
    }
    free(buffer);
    // Closing can still fail, so its result decides success too.
    if (ok) ok = storage_file_close(out);
    storage_file_free(out);
    if (!ok) {
        // A cut file must not pass for the real one.
        storage_common_remove(archive->storage, dst_path);
    }
    return ok;
}

int check_pax(TarArchive* archive, const mtar_header_t* header) {
    // The limit is checked before allocating, so the header's size field bounds the buffer. A read
    // error is returned as it is.
    if (header->size > kPaxMaxSize) {
        MIVO_LOG_E(TAG, "pax header of %lu bytes refused", static_cast<unsigned long>(header->size));
        return MTAR_EFAILURE;
    }
    auto size = static_cast<unsigned>(header->size);
    auto* data = static_cast<char*>(malloc(size + 1));
    int err = mtar_read_data(&archive->tar, data, size);
    TarPaxResult result = err == MTAR_ESUCCESS ? tar_pax_scan(data, size) : TarPaxMalformed;
    free(data);
    if (err != MTAR_ESUCCESS) return err;
    // A path record would rename the next entry, while extraction uses only the header's name. The
    // archive is refused rather than extracted under the wrong names.
    if (result == TarPaxHasPath) {
        MIVO_LOG_E(TAG, "pax header sets the next entry's path, not supported");
        return MTAR_EFAILURE;
    }
    if (result == TarPaxMalformed) {
        MIVO_LOG_E(TAG, "malformed pax header");
        return MTAR_EFAILURE;
    }
    return MTAR_ESUCCESS;
}

// Returning MTAR_ESUCCESS continues the walk in tar_archive_unpack_to, and any other code stops
// it. The filter runs before the type switch, so it sees every entry, pax headers included.
int archive_extract_foreach_cb(TarArchive* archive, const mtar_header_t* header, const char* destination,
                               TarArchiveNameConverter converter) {
    const bool is_directory = header->type == MTAR_TDIR;
    if (archive->unpack_cb && !archive->unpack_cb(header->name, is_directory, archive->unpack_cb_context)) {
        MIVO_LOG_W(TAG, "filter: skipping entry \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }

    switch (header->type) {
    case MTAR_TGNULONGNAME:
    case MTAR_TGNULONGLINK:
        // The next entry's header holds only the first 100 bytes of its name.
        MIVO_LOG_E(TAG, "GNU long name entry, not supported");
        return MTAR_EFAILURE;
    case MTAR_TPAX:
    case MTAR_TPAXGLOBAL:
        return check_pax(archive, header);
    case MTAR_TDIR:
    case MTAR_TREG:
        break;
    // Entries of any other type are skipped with a warning and do not stop extraction.
    default:
        MIVO_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }

    // The archive's own root ("/", "./", "." as tar writes it for "-C dir .")
    // is the destination itself.
    if (is_directory && strspn(header->name, "./") == strlen(header->name) && !strstr(header->name, "..")) {
        return MTAR_ESUCCESS;
    }

    MivoString* name = mivo_string_alloc_set_str(header->name);
    // The converter runs only on file names, and before sanitizing, so its output is vetted too.
    if (!is_directory && converter) converter(name);
    int result = MTAR_ESUCCESS;
    // An unsafe name skips the entry with a warning instead of stopping extraction.
    if (!path_sanitize_relative(name)) {
        MIVO_LOG_W(TAG, "unsafe name, skipping entry \"%s\"", header->name);
    } else {
        MivoString* full = mivo_string_alloc();
        path_concat(destination, mivo_string_get_cstr(name), full);
        if (is_directory) {
            // A directory gets its whole chain of folders, while a file gets only its parent
            // folders before its data is copied.
            if (!make_folders(archive->storage, destination, mivo_string_get_cstr(name), true)) {
                MIVO_LOG_E(TAG, "Cannot create folder '%s'", mivo_string_get_cstr(full));
                result = MTAR_EFAILURE;
            }
        } else {
            MIVO_LOG_D(TAG, "Extracting %u bytes to '%s'", static_cast<unsigned>(header->size), header->name);
            if (!make_folders(archive->storage, destination, mivo_string_get_cstr(name), false) ||
                !extract_current_file(archive, mivo_string_get_cstr(full))) {
                result = MTAR_EFAILURE;
            }
        }
        mivo_string_free(full);
    }
    mivo_string_free(name);
    return result;
}

}  // namespace

// Each record is "<len> <key>=<value>\n", where len counts the whole record, digits and newline
// included. "13 path=a/bc\n" is 13 bytes and gives TarPaxHasPath. "linkpath" has a key length of
// 8, so it does not match. A zero byte where a record would start is taken as padding and ends the
// scan.
TarPaxResult tar_pax_scan(const char* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        if (data[at] == '\0') break;  // padding
        size_t length = 0;
        size_t i = at;
        while (i < size && data[i] >= '0' && data[i] <= '9') {
            length = length * 10 + static_cast<size_t>(data[i] - '0');
            // Stopping once length exceeds size keeps the digit loop from overflowing on a long
            // run of digits.
            if (length > size) return TarPaxMalformed;
            i++;
        }
        // Refuses a record with no digits, no space after them, zero length, a length past the
        // data, no closing '\n', or no room for a key after the space.
        if (i == at || i >= size || data[i] != ' ' || length == 0 || at + length > size ||
            data[at + length - 1] != '\n' || i + 1 >= at + length) {
            return TarPaxMalformed;
        }
        const char* key = data + i + 1;
        const char* end = data + at + length - 1;
        const char* eq = static_cast<const char*>(memchr(key, '=', static_cast<size_t>(end - key)));
        if (!eq) return TarPaxMalformed;
        size_t key_length = static_cast<size_t>(eq - key);
        if (key_length == 4 && memcmp(key, "path", 4) == 0) return TarPaxHasPath;
        at += length;
    }
    return TarPaxNoPath;
}

extern "C" {

TarArchive* tar_archive_alloc(Storage* storage) {
    mivo_check(storage);
    auto* archive = static_cast<TarArchive*>(calloc(1, sizeof(TarArchive)));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    return archive;
}

// mtar_close runs the close operation, which closes the file and, in compressed modes, frees the
// decoder. The File is freed afterwards.
void tar_archive_free(TarArchive* archive) {
    mivo_check(archive);
    if (archive->tar_open) mtar_close(&archive->tar);
    storage_file_free(archive->stream);
    free(archive);
}

void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context) {
    mivo_check(archive);
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

// Must not already be open. Auto is first resolved by detection to one of the three read modes,
// and each mode then opens the same reused File.
bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    mivo_check(archive && path);
    mivo_check(!archive->tar_open);
    if (mode == TarOpenModeReadAuto && !detect_archive_mode(archive->storage, path, &mode)) return false;

    File* file = archive->stream;
    bool opened;
    switch (mode) {
    case TarOpenModeRead:
    case TarOpenModeReadGzip:
    case TarOpenModeReadHeatshrink:
        opened = storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING);
        break;
    case TarOpenModeWrite:
        opened = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS);
        break;
    default:
        return false;
    }
    if (!opened) {
        // Closing after a failed open leaves the File ready for the next open.
        storage_file_close(file);
        return false;
    }

    if (mode == TarOpenModeRead || mode == TarOpenModeWrite) {
        mtar_init(&archive->tar, mode == TarOpenModeWrite ? "w" : "r", &filesystem_ops, file);
        // In plain read mode mtar is given the archive file's size as its size_limit.
        if (mode == TarOpenModeRead) archive->tar.size_limit = storage_file_size(file);
        archive->writing = mode == TarOpenModeWrite;
        archive->tar_open = true;
        return true;
    }

    uint32_t header_skip = 0;
    CompressStreamDecoder* decoder = nullptr;
    if (mode == TarOpenModeReadGzip) {
        decoder = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, file_read_cb, file);
    } else {
        uint8_t header[HEATSHRINK_HEADER_SIZE];
        if (storage_file_read(file, header, sizeof header) == sizeof header &&
            memcmp(header, HEATSHRINK_MAGIC, 4) == 0) {
            // Bytes 5 and 6 of the header fill the first two configuration fields. header_skip
            // lets a rewind restart decoding after the header.
            CompressConfigHeatshrink config = {header[5], header[6], kHeatshrinkInputBuffer};
            decoder = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, file_read_cb, file);
        } else {
            MIVO_LOG_E(TAG, "Not a heatshrink archive: %s", path);
        }
        header_skip = HEATSHRINK_HEADER_SIZE;
    }
    if (!decoder) {
        // A decoder that could not be created, or a bad heatshrink header, leaves the archive
        // closed.
        storage_file_close(file);
        return false;
    }
    auto* cs = static_cast<CompressStream*>(calloc(1, sizeof(CompressStream)));
    cs->stream = file;
    cs->decoder = decoder;
    cs->header_skip = header_skip;
    mtar_init(&archive->tar, "r", &compress_ops, cs);
    archive->tar_open = true;
    return true;
}

bool tar_archive_get_read_progress(TarArchive* archive, int32_t* processed, int32_t* total) {
    mivo_check(archive);
    if (archive->writing || !archive->tar_open) return false;
    // Measures the archive file itself, so in compressed modes the progress counts compressed
    // bytes consumed rather than tar bytes. Both values are clamped to INT32_MAX.
    uint64_t position = storage_file_tell(archive->stream);
    uint64_t size = storage_file_size(archive->stream);
    if (processed) *processed = static_cast<int32_t>(position > INT32_MAX ? INT32_MAX : position);
    if (total) *total = static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size);
    return true;
}

bool tar_archive_unpack_to(TarArchive* archive, const char* destination, TarArchiveNameConverter converter) {
    mivo_check(archive && destination);
    if (!archive->tar_open || archive->writing) return false;
    MIVO_LOG_I(TAG, "Restoring '%s'", destination);
    // Always starts from the first entry, even after an earlier walk.
    int err = mtar_rewind(&archive->tar);
    mtar_header_t header;
    while (err == MTAR_ESUCCESS) {
        err = mtar_read_header(&archive->tar, &header);
        if (err != MTAR_ESUCCESS) break;
        err = archive_extract_foreach_cb(archive, &header, destination, converter);
        if (err != MTAR_ESUCCESS) break;
        err = mtar_next(&archive->tar);
    }
    // The all-zero end record is the only normal end. Any other error stops the walk, and entries
    // already extracted stay on the card.
    if (err == MTAR_ENULLRECORD) return true;
    MIVO_LOG_E(TAG, "Extraction stopped: %s", mtar_strerror(err));
    return false;
}

// Walks every header without extracting, reading pax bodies and refusing GNU long names, with no
// filter applied. A good archive is left rewound so tar_archive_unpack_to can follow.
bool tar_archive_check(TarArchive* archive) {
    mivo_check(archive);
    if (!archive->tar_open || archive->writing) return false;
    int err = mtar_rewind(&archive->tar);
    mtar_header_t header;
    while (err == MTAR_ESUCCESS) {
        err = mtar_read_header(&archive->tar, &header);
        if (err != MTAR_ESUCCESS) break;
        if (header.type == MTAR_TGNULONGNAME || header.type == MTAR_TGNULONGLINK) {
            MIVO_LOG_E(TAG, "GNU long name entry, not supported");
            err = MTAR_EFAILURE;
        } else if (header.type == MTAR_TPAX || header.type == MTAR_TPAXGLOBAL) {
            err = check_pax(archive, &header);
        }
        if (err != MTAR_ESUCCESS) break;
        err = mtar_next(&archive->tar);
    }
    if (err == MTAR_ENULLRECORD) return mtar_rewind(&archive->tar) == MTAR_ESUCCESS;
    MIVO_LOG_E(TAG, "Archive check failed: %s", mtar_strerror(err));
    return false;
}

bool tar_archive_add_dir(TarArchive* archive, const char* name) {
    mivo_check(archive && name);
    if (!archive->tar_open || !archive->writing) return false;
    return mtar_write_dir_header(&archive->tar, name) == MTAR_ESUCCESS;
}

bool tar_archive_add_file_from_memory(TarArchive* archive, const char* name, const void* data, size_t size) {
    mivo_check(archive && name && (data || size == 0));
    if (!archive->tar_open || !archive->writing) return false;
    if (mtar_write_file_header(&archive->tar, name, size) != MTAR_ESUCCESS) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        // mtar takes an unsigned length, so data goes in pieces of at most 65536 bytes. 150000
        // bytes go as 65536, 65536 and 18928.
        unsigned chunk = size - done > 0x10000 ? 0x10000u : static_cast<unsigned>(size - done);
        if (mtar_write_data(&archive->tar, bytes + done, chunk) != MTAR_ESUCCESS) return false;
        done += chunk;
    }
    return true;
}

// Writes mtar's end-of-archive data after the last entry. The file stays open until
// tar_archive_free closes it through mtar_close.
bool tar_archive_finalize(TarArchive* archive) {
    mivo_check(archive);
    if (!archive->tar_open || !archive->writing) return false;
    return mtar_finalize(&archive->tar) == MTAR_ESUCCESS;
}

}  // extern "C"
