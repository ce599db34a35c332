// Gzip and heatshrink decoders behind one table of operations. Both pull
// compressed input through a callback and deliver exact amounts of output,
// strictly forwards.
#include <toolbox/compress.h>

#include <mivo/core/check.h>
#include <mivo/core/log.h>

#include <heatshrink_decoder.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

// Every log line from both decoders carries this tag.
#define TAG "Compress"

namespace {

// Size of the compressed-input buffer for gzip: each refill asks the read callback for up to this
// many bytes.
constexpr size_t kGzipInputSize = 8192;
// Seeking decodes and discards output in pieces of at most this size.
constexpr size_t kGzipSeekScratch = 1024;
constexpr int kGzipWindowBits = 31;  // 32 KiB window, gzip wrapper required

// One table per decoder kind; the public functions only dispatch through it, so each entry must
// handle the fields its own kind uses.
struct CompressStreamDecoderOps {
    void (*free)(CompressStreamDecoder* decoder);
    bool (*read)(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
    bool (*seek)(CompressStreamDecoder* decoder, size_t position);
    size_t (*tell)(CompressStreamDecoder* decoder);
    bool (*reset)(CompressStreamDecoder* decoder);
};

}  // namespace

// Holds the fields of both decoder kinds, zeroed by calloc at allocation; only the group matching
// `ops` is used. For heatshrink, `decode_buffer` holds compressed bytes not yet sunk, with
// `decode_buffer_position` counting them from the front. For gzip, it is the refill target that
// `zs.next_in` points into.
struct CompressStreamDecoder {
    const CompressStreamDecoderOps* ops;
    // heatshrink
    heatshrink_decoder* hs;
    // Decoded bytes delivered by heatshrink so far, including those of a read that then failed, so
    // tell() shows how far a cut stream got.
    size_t stream_position;
    // Set once the read callback returns 0; no further reads are made until reset.
    bool source_ended;
    // gzip
    z_stream zs;
    // Guards inflateEnd, so a stream whose init failed is never ended.
    bool zs_initialised;
    // Gzip counterpart of `source_ended`: the read callback has returned 0.
    bool is_eof;
    size_t decode_buffer_size;
    size_t decode_buffer_position;
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
};

namespace {

// ---- gzip ----------------------------------------------------------------------

voidpf z_alloc(voidpf, uInt items, uInt size) {
    // calloc zeroes the memory zlib asks for.
    return calloc(items, size);
}

void z_free(voidpf, voidpf address) {
    free(address);
}

// The memset also clears `avail_in`, so any compressed input still buffered is dropped, which is
// why reset needs the source rewound.
bool gz_init_stream(CompressStreamDecoder* d) {
    memset(&d->zs, 0, sizeof d->zs);
    d->zs.zalloc = z_alloc;
    d->zs.zfree = z_free;
    int rc = inflateInit2(&d->zs, kGzipWindowBits);
    if (rc != Z_OK) {
        MIVO_LOG_E(TAG, "inflateInit2 returned %d", rc);
        return false;
    }
    d->zs_initialised = true;
    return true;
}

void gz_free(CompressStreamDecoder* d) {
    // Freeing goes through this same path when alloc fails at inflateInit2, so the flag must be
    // checked.
    if (d->zs_initialised) inflateEnd(&d->zs);
    free(d->decode_buffer);
    free(d);
}

// Produces exactly `size` bytes or fails; a stream that ends early is a
// failure, so a caller never sees a partly filled buffer as complete.
bool gz_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    // `next_in`/`avail_in` persist across calls, so input left over from one read is consumed by
    // the next before the source is read again.
    d->zs.next_out = out;
    d->zs.avail_out = static_cast<uInt>(size);
    while (d->zs.avail_out > 0) {
        // Refills only when zlib has taken all buffered input.
        if (d->zs.avail_in == 0 && !d->is_eof) {
            int32_t n = d->read_cb(d->read_context, d->decode_buffer, d->decode_buffer_size);
            if (n < 0) {
                MIVO_LOG_E(TAG, "gz_read: source read failed (%ld)", static_cast<long>(n));
                return false;
            }
            if (n == 0) {
                d->is_eof = true;
            } else {
                d->zs.next_in = d->decode_buffer;
                d->zs.avail_in = static_cast<uInt>(n);
            }
        }
        uInt before_out = d->zs.avail_out;
        uInt before_in = d->zs.avail_in;
        int rc = inflate(&d->zs, Z_NO_FLUSH);
        // A finished stream stops the loop; the check after it then fails the read if the output
        // is still not full.
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR means no progress was possible; it is tolerated only after the source ended,
        // where the cut-short check below decides.
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && d->is_eof)) {
            MIVO_LOG_E(TAG, "gz_read: inflate returned %d (%s)", rc, d->zs.msg ? d->zs.msg : "");
            return false;
        }
        // Nothing left to feed and nothing produced: the data is cut short.
        if (d->is_eof && d->zs.avail_in == 0 && before_out == d->zs.avail_out && before_in == d->zs.avail_in) break;
    }
    if (d->zs.avail_out != 0) {
        MIVO_LOG_E(TAG, "gz_read: stream ended %lu bytes short", static_cast<unsigned long>(d->zs.avail_out));
        return false;
    }
    return true;
}

// zlib's running output count, which restarts at 0 when reset re-initialises the stream.
size_t gz_tell(CompressStreamDecoder* d) {
    return d->zs.total_out;
}

bool gz_seek(CompressStreamDecoder* d, size_t position) {
    size_t current = gz_tell(d);
    if (position < current) {
        MIVO_LOG_E(TAG, "gz_seek: cannot go back from %lu to %lu", static_cast<unsigned long>(current),
                   static_cast<unsigned long>(position));
        return false;
    }
    if (position == current) return true;
    auto* scratch = static_cast<uint8_t*>(malloc(kGzipSeekScratch));
    bool ok = true;
    // Example: from 0 to 2500, reads 1024, 1024, then 452 bytes. A failed piece leaves the
    // position partway, where the failed read left it.
    while (gz_tell(d) < position) {
        size_t left = position - gz_tell(d);
        size_t piece = left < kGzipSeekScratch ? left : kGzipSeekScratch;
        if (!gz_read(d, scratch, piece)) {
            MIVO_LOG_E(TAG, "gz_read error");
            ok = false;
            break;
        }
    }
    free(scratch);
    return ok;
}

bool gz_reset(CompressStreamDecoder* d) {
    d->is_eof = false;
    // The old inflate state is released before gz_init_stream clears the struct, so nothing zlib
    // allocated is lost.
    if (d->zs_initialised) inflateEnd(&d->zs);
    d->zs_initialised = false;
    return gz_init_stream(d);
}

constexpr CompressStreamDecoderOps kGzipOps = {gz_free, gz_read, gz_seek, gz_tell, gz_reset};

// ---- heatshrink ----------------------------------------------------------------

void hs_free(CompressStreamDecoder* d) {
    heatshrink_decoder_free(d->hs);
    free(d->decode_buffer);
    free(d);
}

// Moves buffered input into the decoder; false on a sink error.
bool hs_sink_buffered(CompressStreamDecoder* d) {
    // Loops because the decoder may take only part of the bytes at a time; memmove shifts the rest
    // to the front so pending bytes always start at offset 0.
    while (d->decode_buffer_position > 0) {
        size_t sunk = 0;
        HSD_sink_res rc = heatshrink_decoder_sink(d->hs, d->decode_buffer, d->decode_buffer_position, &sunk);
        if (rc < 0) return false;
        if (sunk > 0) {
            memmove(d->decode_buffer, d->decode_buffer + sunk, d->decode_buffer_position - sunk);
            d->decode_buffer_position -= sunk;
        }
        // Stops when the decoder is full or took nothing; the remaining bytes wait for the next
        // poll to make room.
        if (rc == HSDR_SINK_FULL || sunk == 0) break;
    }
    return true;
}

bool hs_read(CompressStreamDecoder* d, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        size_t produced = 0;
        // Poll results below zero are errors. HSDR_POLL_MORE with output still wanted polls again;
        // any other result means the decoder needs input.
        HSD_poll_res rc = heatshrink_decoder_poll(d->hs, out + done, size - done, &produced);
        if (rc < 0) return false;
        done += produced;
        if (done == size) break;
        if (rc == HSDR_POLL_MORE) continue;
        // The decoder wants input.
        if (d->source_ended && d->decode_buffer_position == 0) {
            // Nothing more can come: a cut stream is a failed read, never a
            // wait for input that does not exist.
            d->stream_position += done;
            return false;
        }
        // Snapshots taken to tell whether this round changed anything at all.
        const size_t buffered_before = d->decode_buffer_position;
        const bool ended_before = d->source_ended;
        // Fills the buffer to capacity or until the source ends, so each round sinks as much as
        // the buffer holds.
        while (!d->source_ended && d->decode_buffer_position < d->decode_buffer_size) {
            int32_t n = d->read_cb(d->read_context, d->decode_buffer + d->decode_buffer_position,
                                   d->decode_buffer_size - d->decode_buffer_position);
            if (n < 0) {
                d->stream_position += done;
                return false;
            }
            if (n == 0) {
                d->source_ended = true;
            } else {
                d->decode_buffer_position += static_cast<size_t>(n);
            }
        }
        if (!hs_sink_buffered(d)) {
            d->stream_position += done;
            return false;
        }
        // Only checked when input was already waiting (`buffered_before > 0`); with an empty
        // buffer, a refill that brings data or ends the source counts as progress.
        if (produced == 0 && ended_before == d->source_ended &&
            buffered_before == d->decode_buffer_position && buffered_before > 0) {
            // The decoder takes no input and gives no output: stuck.
            d->stream_position += done;
            return false;
        }
    }
    d->stream_position += done;
    return true;
}

size_t hs_tell(CompressStreamDecoder* d) {
    return d->stream_position;
}

// Forward only, like the gzip seek; decoded bytes are discarded in buffer-sized pieces. Example:
// with a 256-byte buffer, going from 0 to 600 reads 256, 256, then 88.
bool hs_seek(CompressStreamDecoder* d, size_t position) {
    if (position < d->stream_position) {
        MIVO_LOG_E(TAG, "hs_seek: cannot go back from %lu to %lu", static_cast<unsigned long>(d->stream_position),
                   static_cast<unsigned long>(position));
        return false;
    }
    if (position == d->stream_position) return true;
    auto* scratch = static_cast<uint8_t*>(malloc(d->decode_buffer_size));
    bool ok = true;
    while (d->stream_position < position) {
        size_t left = position - d->stream_position;
        size_t piece = left < d->decode_buffer_size ? left : d->decode_buffer_size;
        if (!hs_read(d, scratch, piece)) {
            ok = false;
            break;
        }
    }
    free(scratch);
    return ok;
}

// Clears the decoder, the count and the buffered input; the read callback is untouched, so the
// source must be rewound by the caller.
bool hs_reset(CompressStreamDecoder* d) {
    heatshrink_decoder_reset(d->hs);
    d->stream_position = 0;
    d->decode_buffer_position = 0;
    d->source_ended = false;
    return true;
}

constexpr CompressStreamDecoderOps kHeatshrinkOps = {hs_free, hs_read, hs_seek, hs_tell, hs_reset};

}  // namespace

extern "C" {

CompressStreamDecoder* compress_stream_decoder_alloc(CompressType type, const void* config, CompressIoCallback read_cb,
                                                     void* read_context) {
    // The gzip path ignores `config`; only heatshrink requires it.
    mivo_check(type == CompressTypeHeatshrink || type == CompressTypeGzip);
    mivo_check(read_cb);
    if (type == CompressTypeGzip) {
        auto* d = static_cast<CompressStreamDecoder*>(calloc(1, sizeof(CompressStreamDecoder)));
        d->ops = &kGzipOps;
        d->read_cb = read_cb;
        d->read_context = read_context;
        d->decode_buffer_size = kGzipInputSize;
        d->decode_buffer = static_cast<uint8_t*>(malloc(kGzipInputSize));
        if (!gz_init_stream(d)) {
            gz_free(d);
            return nullptr;
        }
        return d;
    }

    mivo_check(config);
    const auto* hs_config = static_cast<const CompressConfigHeatshrink*>(config);
    // The library refuses other values by returning no decoder; refuse them
    // here, with a reason, before anything is allocated.
    if (hs_config->window_sz2 < HEATSHRINK_MIN_WINDOW_BITS || hs_config->window_sz2 > HEATSHRINK_MAX_WINDOW_BITS ||
        hs_config->lookahead_sz2 < HEATSHRINK_MIN_LOOKAHEAD_BITS ||
        hs_config->lookahead_sz2 >= hs_config->window_sz2 || hs_config->input_buffer_sz == 0) {
        MIVO_LOG_E(TAG, "Unsupported heatshrink parameters: window %u, lookahead %u, buffer %u",
                   hs_config->window_sz2, hs_config->lookahead_sz2, hs_config->input_buffer_sz);
        return nullptr;
    }
    heatshrink_decoder* hs = heatshrink_decoder_alloc(hs_config->input_buffer_sz,
                                                      static_cast<uint8_t>(hs_config->window_sz2),
                                                      static_cast<uint8_t>(hs_config->lookahead_sz2));
    // The decoder struct is allocated only after the library accepted the parameters, so this
    // failure has nothing to free.
    if (!hs) return nullptr;
    auto* d = static_cast<CompressStreamDecoder*>(calloc(1, sizeof(CompressStreamDecoder)));
    d->ops = &kHeatshrinkOps;
    d->hs = hs;
    d->read_cb = read_cb;
    d->read_context = read_context;
    d->decode_buffer_size = hs_config->input_buffer_sz;
    d->decode_buffer = static_cast<uint8_t*>(malloc(d->decode_buffer_size));
    return d;
}

void compress_stream_decoder_free(CompressStreamDecoder* decoder) {
    // Null is accepted and ignored; otherwise the kind's own free releases the library state, the
    // buffer and the struct.
    if (!decoder) return;
    decoder->ops->free(decoder);
}

bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size) {
    mivo_check(decoder && out);
    // Succeeds only when exactly `size` bytes were written to `out`.
    return decoder->ops->read(decoder, out, size);
}

bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position) {
    mivo_check(decoder);
    return decoder->ops->seek(decoder, position);
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder) {
    mivo_check(decoder);
    return decoder->ops->tell(decoder);
}

bool compress_stream_decoder_reset(CompressStreamDecoder* decoder) {
    mivo_check(decoder);
    return decoder->ops->reset(decoder);
}

}  // extern "C"
