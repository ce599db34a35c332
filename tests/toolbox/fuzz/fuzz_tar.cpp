// A tar archive from arbitrary bytes, plain, gzip or heatshrink (chosen by
// the first byte), walked as the extraction walks it: headers, names made
// safe, pax records checked, data read in 16 KiB pieces.
#include <microtar.h>
#include <toolbox/compress.h>
#include <toolbox/path.h>
#include <toolbox/tar/tar_archive.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tar/tar_archive_i.h"

namespace {

// Input state shared by the plain callbacks and the decoder feed: start is where compressed data
// begins (after a heatshrink header), so a rewind can return there; decoder stays null in plain
// mode.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t pos;
    size_t start;
    CompressStreamDecoder* decoder;
};

// All or nothing: a read that would pass the end fails and copies nothing.
int plain_read(mtar_t* t, void* d, unsigned n) {
    auto* s = static_cast<Source*>(t->stream);
    if (s->pos + n > s->size) return MTAR_EREADFAIL;
    memcpy(d, s->data + s->pos, n);
    s->pos += n;
    return MTAR_ESUCCESS;
}
int plain_seek(mtar_t* t, uint64_t p) {
    auto* s = static_cast<Source*>(t->stream);
    if (p > s->size) return MTAR_ESEEKFAIL;
    s->pos = p;
    return MTAR_ESUCCESS;
}
// Feeds the decoder up to n bytes per call and returns 0 once the input is used up.
int32_t source_cb(void* c, uint8_t* b, size_t n) {
    auto* s = static_cast<Source*>(c);
    size_t left = s->size - s->pos;
    if (n > left) n = left;
    memcpy(b, s->data + s->pos, n);
    s->pos += n;
    return static_cast<int32_t>(n);
}
int z_read(mtar_t* t, void* d, unsigned n) {
    auto* s = static_cast<Source*>(t->stream);
    return compress_stream_decoder_read(s->decoder, static_cast<uint8_t*>(d), n) ? MTAR_ESUCCESS : MTAR_EREADFAIL;
}
// Offset 0 means a rewind: the source goes back to start and the decoder restarts. Any other
// offset goes to the decoder's seek, which only moves forward.
int z_seek(mtar_t* t, uint64_t p) {
    auto* s = static_cast<Source*>(t->stream);
    if (p == 0) {
        s->pos = s->start;
        return compress_stream_decoder_reset(s->decoder) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
    }
    return compress_stream_decoder_seek(s->decoder, p) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}
// Neither table has write or close operations, because the archive is only read.
const mtar_ops_t kPlain = {plain_read, nullptr, plain_seek, nullptr};
const mtar_ops_t kCompressed = {z_read, nullptr, z_seek, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs over 256 KiB are skipped. Byte 0 picks the mode (0 plain, 1 gzip, 2 heatshrink) and
    // the remaining bytes are the archive.
    if (size < 1 || size > 256 * 1024) return 0;
    const uint8_t mode = data[0] % 3;
    Source s{data + 1, size - 1, 0, 0, nullptr};
    mtar_t tar;
    if (mode == 0) {
        mtar_init(&tar, "r", &kPlain, &s);
        // Only plain mode knows the archive length, so only plain mode lets microtar check
        // declared sizes against it.
        tar.size_limit = s.size;
    } else if (mode == 1) {
        s.decoder = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, source_cb, &s);
        if (!s.decoder) return 0;
        mtar_init(&tar, "r", &kCompressed, &s);
    } else {
        // Needs the whole heatshrink header with its magic. Bytes 5 and 6 carry window and
        // lookahead, as heatshrink_bytes writes them, and bad values make the alloc return null.
        if (s.size < HEATSHRINK_HEADER_SIZE || memcmp(s.data, HEATSHRINK_MAGIC, 4) != 0) return 0;
        CompressConfigHeatshrink config = {s.data[5], s.data[6], 1024};
        s.start = HEATSHRINK_HEADER_SIZE;
        s.pos = s.start;
        s.decoder = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, source_cb, &s);
        if (!s.decoder) return 0;
        mtar_init(&tar, "r", &kCompressed, &s);
    }

    // Static, so the 16 KiB buffer is kept off the stack.
    static uint8_t buffer[16384];
    MivoString* name = mivo_string_alloc();
    int err = mtar_rewind(&tar);
    mtar_header_t h;
    uint64_t last = 0;
    // The cap of 2000 entries bounds the time spent on one input.
    for (int entries = 0; err == MTAR_ESUCCESS && entries < 2000; entries++) {
        err = mtar_read_header(&tar, &h);
        if (err) break;
        mivo_string_set_str(name, h.name);
        // The result is ignored: every name goes through the sanitizer, whether it is refused or
        // not.
        path_sanitize_relative(name);
        if (h.type == MTAR_TPAX || h.type == MTAR_TPAXGLOBAL) {
            // A pax record is scanned only when it fits the buffer and reads in whole.
            if (h.size <= sizeof buffer && mtar_read_data(&tar, buffer, static_cast<unsigned>(h.size)) == 0) {
                tar_pax_scan(reinterpret_cast<const char*>(buffer), static_cast<size_t>(h.size));
            }
        } else if (h.type == MTAR_TREG) {
            // Regular data is read in pieces of up to 16 KiB until none remains or a read fails.
            // For example, 40000 bytes are read as 16384, 16384 and 7232.
            while (tar.remaining_data > 0) {
                unsigned n = tar.remaining_data < sizeof buffer ? static_cast<unsigned>(tar.remaining_data)
                                                                : static_cast<unsigned>(sizeof buffer);
                if (mtar_read_data(&tar, buffer, n) != MTAR_ESUCCESS) break;
            }
        }
        err = mtar_next(&tar);
        // The walk only ever moves forwards.
        if (err == MTAR_ESUCCESS && tar.last_header <= last) __builtin_trap();
        last = tar.last_header;
    }
    mivo_string_free(name);
    if (s.decoder) compress_stream_decoder_free(s.decoder);
    return 0;
}
