// Animation file reader: checks a whole file at open, then plays it one
// display tick at a time.
//
// Everything a file says is checked once, before any frame is shown: the
// chunk lengths against the file size (in 64 bits), every section record,
// and every frame header (encoding, duration, payload length). Playback then
// only meets read failures, which are reported per tick and retried.
#include "anim_file_i.h"

#include <mivo/core/check.h>
#include <mivo/core/log.h>

#include <stdlib.h>
#include <string.h>

// Log tag shared by every load and playback error.
#define TAG "AnimFile"

namespace {

// Decoded in anim_file_load_meta from fixed byte offsets of the file header. The multi-byte fields
// are little-endian.
struct AnimFileHeader {
    uint8_t flags;
    uint8_t width;
    uint8_t height;
    uint8_t color_format;
    uint8_t fps;
    // The bound that every RLE payload is checked against, and the size of the scratch buffer that
    // holds one.
    uint16_t max_encoded_length;
    uint32_t sections_chunk_length;
    uint32_t frames_chunk_length;
    uint32_t section_count;
    uint32_t file_frame_count;
    uint32_t display_frame_count;
};

// On disk this is four bytes (encoding, duration in display ticks, little-endian payload length),
// followed directly by the payload.
struct AnimFileFrameHeader {
    uint8_t encoding;
    uint8_t duration;
    uint16_t encoded_length;
};

// A display-frame span from start to end, both inclusive. It also holds the file offset of the
// stored frame that covers start.
struct AnimFileRange {
    uint32_t start;
    uint32_t end;
    uint32_t start_offset;
    // The ticks left on the first stored frame when the range begins partway into it. A value of 0
    // means the frame's full duration.
    uint8_t start_duration_override;
    uint8_t flags;
};

// On disk this is 13 fixed bytes followed by a NUL-terminated name. The name points into the
// sections chunk kept in meta.
struct AnimFileSectionRecord {
    uint32_t start;
    uint32_t end;
    uint32_t frame_offs;
    uint8_t duration_override;
    const char* name;
};

uint16_t get_u16(const uint8_t* p) {
    return (uint16_t)(p[0] | (uint16_t)(p[1] << 8));
}

uint32_t get_u32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

// Built zeroed by calloc, so the buffer pointers, flags and state start at zero or null until they
// are set.
struct AnimFile {
    AnimFileSource source;
    struct {
        AnimFileHeader header;
        AnimFileInfo info;
        // A copy of the whole sections chunk, kept so that anim_file_set_section can search it by
        // name.
        uint8_t* sections;
        AnimFileColorFormat color_format;
        // The bytes in one decoded frame before gray expansion. For 10x10 pixels this is 50 in
        // Gray4 and 300 in RGB888.
        uint32_t packed_size;
        uint32_t frames_start;  // file offset of the first frame
    } meta;
    struct {
        uint8_t* encoded_buffer;
        // For RGB888 this is the caller's output buffer itself. For Gray4 it is a separate buffer
        // whose pixels are expanded into color_buffer.
        uint8_t* packed_buffer;
        uint8_t* color_buffer;
    } img;
    struct {
        // The file offset of the stored frame to show. loaded_file_frame is the offset of the
        // frame now decoded. Both start at 0, and 0 is the header and never a frame, so the first
        // tick always reads.
        uint32_t requested_file_frame;
        uint32_t loaded_file_frame;
        AnimFileFrameHeader frame_hdr;
        uint32_t disp_frame_idx;
        uint32_t last_disp_frame;
        // The ticks left on the loaded frame, counting the current one. A value of 0 means the
        // frame has not been counted yet, and the next load sets it from the override or the
        // frame's duration.
        uint32_t remaining_duration;
        // Events gathered since the last tick. take_gathered returns them once and then clears
        // them.
        uint8_t flags;
        // The active range played out without a successor: later ticks
        // change nothing until another section is selected.
        bool finished;
    } seq;
    struct {
        AnimFileRange active;
        // A range held back by AnimFilePlayFlagFinishCurrent until the active range reaches its
        // end. A newer request replaces it.
        AnimFileRange pending;
        bool is_pending;
    } start;
};

// Only the generic message appears at error level. The specific reason is logged at debug level.
static void anim_file_load_error(const char* reason) {
    MIVO_LOG_E(TAG, "Load error");
    MIVO_LOG_D(TAG, "%s", reason);
}

// Width and height come from uint8_t fields, so even 255x255x3 (195075) stays well inside 32 bits.
// Gray4 rounds up: 5x3 gives 15 pixels, which take 8 bytes.
uint32_t anim_file_packed_size(AnimFileColorFormat format, uint32_t width, uint32_t height) {
    uint32_t pixels = width * height;
    return format == AnimFileColorFormatGray4 ? (pixels + 1) / 2 : pixels * 3;
}

// Each code byte's low 7 bits give a count n of blocks. With the high bit set, n literal blocks
// follow. With it clear, one block follows and is repeated n times. Example, block 3: 0x02 AA BB
// CC gives AA BB CC AA BB CC. Output must be filled exactly.
bool anim_file_rle_decode(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size, size_t block) {
    size_t at = 0;
    size_t written = 0;
    while (at < in_size) {
        uint8_t code = in[at++];
        size_t n = code & 0x7Fu;
        size_t bytes = n * block;
        // Compared against the room left rather than written + bytes, so the sum cannot wrap. A
        // run that would overflow the output rejects the whole frame.
        if (bytes > out_size - written) return false;
        if (code & 0x80u) {
            if (bytes > in_size - at) return false;
            memcpy(out + written, in + at, bytes);
            at += bytes;
        } else {
            // A repeat code needs one whole block left in the input, even when n is 0.
            if (block > in_size - at) return false;
            for (size_t i = 0; i < n; ++i) memcpy(out + written + i * block, in + at, block);
            at += block;
        }
        written += bytes;
    }
    return written == out_size;
}

// A partial read counts as a failure, the same as a failed seek.
static bool read_at(AnimFile* file, uint32_t offset, void* buffer, size_t size) {
    if (!file->source.seek(file->source.context, offset)) return false;
    return file->source.read(file->source.context, buffer, size) == size;
}

// Leaves the source positioned just after the header, and anim_file_seq_read relies on that to
// read the payload next.
static bool read_frame_header(AnimFile* file, uint32_t offset, AnimFileFrameHeader* header) {
    uint8_t raw[ANIM_FILE_FRAME_HEADER_SIZE];
    if (!read_at(file, offset, raw, sizeof(raw))) return false;
    header->encoding = raw[0];
    header->duration = raw[1];
    header->encoded_length = get_u16(raw + 2);
    return true;
}

// Section records, in chunk order. The visitor returns false to stop the
// walk early. Returns false when a record does not fit the chunk, when there
// are more records than the header says, or when the records do not fill the
// chunk exactly.
template <typename Visit>
static bool walk_sections(const AnimFile* file, Visit visit) {
    const uint8_t* chunk = file->meta.sections;
    uint32_t length = file->meta.header.sections_chunk_length;
    uint32_t at = 0;
    uint32_t index = 0;
    // When fewer bytes remain than a fixed record part, the loop stops. Any leftover bytes then
    // fail the exact-fill test at the end.
    while (length - at >= ANIM_FILE_SECTION_RECORD_SIZE) {
        // Rejects extra records at once, before their fields are read.
        if (index >= file->meta.header.section_count) return false;
        const uint8_t* record = chunk + at;
        // The search is bounded by the chunk's end, so a name can never run past the buffer.
        const void* nul = memchr(record + 13, 0, length - at - 13);
        if (!nul) return false;
        AnimFileSectionRecord section{get_u32(record), get_u32(record + 4), get_u32(record + 8), record[12],
                                      (const char*)(record + 13)};
        size_t name_length = (size_t)((const uint8_t*)nul - (record + 13));
        // Stopping early counts as success, and the records after the stop are not examined.
        if (!visit(index, section)) return true;
        // Records are packed back to back, with each name's length added to the fixed size.
        at += ANIM_FILE_SECTION_RECORD_SIZE + (uint32_t)name_length;
        ++index;
    }
    return at == length && index == file->meta.header.section_count;
}

// The frames chunk: every header sane, the frames filling the chunk exactly,
// the durations adding up to the display frames. Each section must then
// start on a stored frame that covers its first display frame.
static bool check_frames_and_sections(AnimFile* file) {
    const AnimFileHeader& h = file->meta.header;
    // Computed in 64 bits so that frames_start plus a chunk length near 4 GiB cannot wrap.
    // load_meta has already tied the chunk's end to the file size.
    uint64_t end = (uint64_t)file->meta.frames_start + h.frames_chunk_length;
    uint64_t offset = file->meta.frames_start;
    uint64_t display = 0;
    uint32_t frames = 0;
    while (offset < end) {
        AnimFileFrameHeader fh;
        // Checks that a whole header fits inside the chunk before reading it.
        if (end - offset < ANIM_FILE_FRAME_HEADER_SIZE || !read_frame_header(file, (uint32_t)offset, &fh)) {
            anim_file_load_error("truncated frame header");
            return false;
        }
        if (fh.encoding > AnimFileFrameEncodingRle) {
            anim_file_load_error("unknown frame encoding");
            return false;
        }
        if (fh.duration == 0) {
            anim_file_load_error("frame duration 0");
            return false;
        }
        // A raw payload must be exactly one packed frame. An RLE payload only needs to fit
        // max_encoded_length, and decoding checks its real size later.
        if (fh.encoding == AnimFileFrameEncodingRaw && fh.encoded_length != file->meta.packed_size) {
            anim_file_load_error("raw frame size");
            return false;
        }
        if (fh.encoding == AnimFileFrameEncodingRle && fh.encoded_length > h.max_encoded_length) {
            anim_file_load_error("RLE frame longer than the file's maximum");
            return false;
        }
        uint64_t next = offset + ANIM_FILE_FRAME_HEADER_SIZE + fh.encoded_length;
        if (next > end) {
            anim_file_load_error("frame past the frames chunk");
            return false;
        }
        offset = next;
        // Example: durations 2, 1 and 3 add up to 6, which must equal the header's
        // display_frame_count.
        display += fh.duration;
        ++frames;
    }
    if (frames == 0 || display != h.display_frame_count) {
        anim_file_load_error("frame durations do not add up to the display frames");
        return false;
    }

    bool ok = true;
    bool walked = walk_sections(file, [&](uint32_t index, const AnimFileSectionRecord& s) {
        // The first record must be "default", spanning every display frame from the first stored
        // frame. This is the same range that anim_file_alloc_source starts with.
        if (index == 0 && (strcmp(s.name, "default") != 0 || s.start != 0 || s.end + 1 != h.display_frame_count ||
                           s.frame_offs != file->meta.frames_start)) {
            ok = false;
            return false;
        }
        // The end is inclusive, so it must be below the display frame count.
        if (s.start > s.end || s.end >= h.display_frame_count) {
            ok = false;
            return false;
        }
        // Find the stored frame that shows display frame `start`.
        uint64_t at = file->meta.frames_start;
        uint32_t first = 0;
        AnimFileFrameHeader fh{};
        // Walks the frames, with first holding the display index where each frame begins.
        // Durations 2 and 3 with start 3: frame 0 covers 0 to 1, and frame 1 covers 2 to 4, so the
        // walk stops there with first 2.
        while (at < end) {
            if (!read_frame_header(file, (uint32_t)at, &fh)) {
                ok = false;
                return false;
            }
            // Because start is at most end, and end is below the checked total of all durations,
            // some frame always covers start before the chunk ends.
            if (s.start < first + fh.duration) break;
            first += fh.duration;
            at += ANIM_FILE_FRAME_HEADER_SIZE + fh.encoded_length;
        }
        // The ticks of that frame from start on. In the example this is 2 + 3 - 3 = 2.
        uint32_t left = first + fh.duration - s.start;
        // An override of 0 is allowed only when the section begins on the frame's first tick.
        // Otherwise the override may not exceed the ticks left, so in the example it must be 1 or
        // 2.
        bool override_ok = s.duration_override == 0 ? s.start == first : s.duration_override <= left;
        if (at != s.frame_offs || !override_ok) {
            ok = false;
            return false;
        }
        return true;
    });
    if (!walked || !ok) {
        anim_file_load_error("bad section record");
        return false;
    }
    return true;
}

static bool anim_file_load_meta(AnimFile* file) {
    uint8_t raw[ANIM_FILE_HEADER_SIZE];
    if (!read_at(file, 0, raw, sizeof(raw))) {
        anim_file_load_error("short header");
        return false;
    }
    AnimFileHeader& h = file->meta.header;
    h.flags = raw[8];
    h.width = raw[9];
    h.height = raw[10];
    h.color_format = raw[11];
    h.fps = raw[12];
    h.max_encoded_length = get_u16(raw + 13);
    h.sections_chunk_length = get_u32(raw + 16);
    h.frames_chunk_length = get_u32(raw + 20);
    h.section_count = get_u32(raw + 24);
    h.file_frame_count = get_u32(raw + 28);
    h.display_frame_count = get_u32(raw + 32);

    // Any color format beyond Gray4, any nonzero flags, and zero sections, frames, width or height
    // are all rejected.
    if (memcmp(raw, ANIM_FILE_SIGNATURE, 8) != 0 || h.color_format > AnimFileColorFormatGray4 || h.flags != 0 ||
        h.section_count == 0 || h.display_frame_count == 0 || h.width == 0 || h.height == 0) {
        anim_file_load_error("bad header");
        return false;
    }
    // Summed in 64 bits, so two large chunk lengths cannot wrap to match a small file.
    uint64_t expected = (uint64_t)ANIM_FILE_HEADER_SIZE + h.sections_chunk_length + h.frames_chunk_length;
    if (file->source.size(file->source.context) != expected) {
        anim_file_load_error("file size does not match the chunk lengths");
        return false;
    }
    // Bounds the chunk before it sizes the allocation below.
    if (h.sections_chunk_length == 0 || h.sections_chunk_length > ANIM_FILE_SECTIONS_MAX) {
        anim_file_load_error("sections chunk length");
        return false;
    }
    file->meta.color_format = (AnimFileColorFormat)h.color_format;
    file->meta.packed_size = anim_file_packed_size(file->meta.color_format, h.width, h.height);
    // The frames chunk follows the sections chunk directly.
    file->meta.frames_start = ANIM_FILE_HEADER_SIZE + h.sections_chunk_length;

    file->meta.sections = (uint8_t*)calloc(1, h.sections_chunk_length);
    if (!read_at(file, ANIM_FILE_HEADER_SIZE, file->meta.sections, h.sections_chunk_length) ||
        file->meta.sections[h.sections_chunk_length - 1] != 0) {
        anim_file_load_error("sections chunk");
        return false;
    }
    if (!check_frames_and_sections(file)) return false;

    file->meta.info.width = h.width;
    file->meta.info.height = h.height;
    file->meta.info.fps = h.fps;
    file->meta.info.frames = h.display_frame_count;
    // Always three bytes per pixel, because Gray4 is expanded to RGB888 on output. For 10x10 this
    // is 300.
    file->meta.info.out_buffer_size = (uint32_t)h.width * h.height * 3u;
    return true;
}

// ---- ranges -------------------------------------------------------------------

static void anim_file_start_activate(AnimFile* file, const AnimFileRange* range) {
    // Resets the playback counters to the start of the range. The next load reads the range's
    // first stored frame.
    file->start.active = *range;
    file->seq.disp_frame_idx = range->start;
    file->seq.last_disp_frame = range->end;
    file->seq.requested_file_frame = range->start_offset;
    file->seq.remaining_duration = range->start_duration_override;
    file->seq.finished = false;
}

static void anim_file_start_set_requested(AnimFile* file, const AnimFileRange* range) {
    // Deferral happens only while the active range is still playing and not yet on its last
    // display frame. Otherwise the switch happens now and drops any pending range.
    if ((range->flags & AnimFilePlayFlagFinishCurrent) && !file->seq.finished &&
        file->seq.disp_frame_idx != file->start.active.end) {
        file->start.pending = *range;
        file->start.is_pending = true;
        return;
    }
    anim_file_start_activate(file, range);
    file->start.is_pending = false;
    // Reported on the next tick through take_gathered.
    file->seq.flags |= AnimFileFrameFlagSwitchToRequested;
}

// The active range reached its end: whether playback goes on.
static bool anim_file_start_last_frame(AnimFile* file) {
    // A pending range takes precedence over looping the active one.
    if (file->start.is_pending) {
        file->start.is_pending = false;
        anim_file_start_activate(file, &file->start.pending);
        file->seq.flags |= AnimFileFrameFlagSwitchToRequested;
        return true;
    }
    if (file->start.active.flags & AnimFilePlayFlagLoop) {
        AnimFileRange again = file->start.active;
        anim_file_start_activate(file, &again);
        file->seq.flags |= AnimFileFrameFlagLooping;
        return true;
    }
    // From here on, each tick reports NoChange until another section is selected.
    file->seq.flags |= AnimFileFrameFlagFinished;
    file->seq.finished = true;
    return false;
}

bool anim_file_set_section(AnimFile* file, AnimFilePlayFlag flags, const char* name) {
    mivo_check(file);
    mivo_check(name);
    bool found = false;
    AnimFileSectionRecord match{};
    bool walked = walk_sections(file, [&](uint32_t, const AnimFileSectionRecord& s) {
        if (strcmp(s.name, name) == 0) {
            match = s;  // the last record of that name wins
            found = true;
        }
        return true;
    });
    // When no record has the name, the current playback is left untouched.
    if (!walked || !found) return false;
    AnimFileRange range{match.start, match.end, match.frame_offs, match.duration_override, (uint8_t)flags};
    anim_file_start_set_requested(file, &range);
    return true;
}

// ---- playback -------------------------------------------------------------------

static uint8_t take_gathered(AnimFile* file) {
    uint8_t flags = file->seq.flags;
    file->seq.flags = 0;
    return flags;
}

// Reads and decodes one stored frame into the output buffer.
static uint8_t anim_file_seq_read(AnimFile* file, uint32_t offset) {
    AnimFileFrameHeader fh;
    if (!read_frame_header(file, offset, &fh)) {
        anim_file_load_error("frame header read");
        return AnimFileFrameFlagError;
    }
    uint8_t* destination = nullptr;
    if (fh.encoding == AnimFileFrameEncodingRaw) {
        if (fh.encoded_length != file->meta.packed_size) {
            anim_file_load_error("raw frame size");
            return AnimFileFrameFlagError;
        }
        // For RGB888, raw pixels land directly in the caller's output buffer.
        destination = file->img.packed_buffer;
    } else if (fh.encoding == AnimFileFrameEncodingRle) {
        if (!file->img.encoded_buffer || fh.encoded_length > file->meta.header.max_encoded_length) {
            anim_file_load_error("RLE frame without room");
            return AnimFileFrameFlagError;
        }
        destination = file->img.encoded_buffer;
    } else {
        anim_file_load_error("unknown frame encoding");
        return AnimFileFrameFlagError;
    }
    if (fh.duration == 0) {
        anim_file_load_error("frame duration 0");
        return AnimFileFrameFlagError;
    }
    // Reads on from where read_frame_header left the source, right after the header.
    if (file->source.read(file->source.context, destination, fh.encoded_length) != fh.encoded_length) {
        anim_file_load_error("short frame read");
        return AnimFileFrameFlagError;
    }
    if (fh.encoding == AnimFileFrameEncodingRle) {
        // For RGB888 one block is a pixel. For Gray4 one byte holds two pixels.
        size_t block = file->meta.color_format == AnimFileColorFormatRgb888 ? 3 : 1;
        if (!anim_file_rle_decode(file->img.encoded_buffer, fh.encoded_length, file->img.packed_buffer,
                                  file->meta.packed_size, block)) {
            anim_file_load_error("RLE decoding");
            return AnimFileFrameFlagError;
        }
    }
    if (file->meta.color_format == AnimFileColorFormatGray4) {
        uint32_t pixels = (uint32_t)file->meta.header.width * file->meta.header.height;
        const uint8_t* packed = file->img.packed_buffer;
        uint8_t* out = file->img.color_buffer;
        for (uint32_t i = 0; i < pixels; ++i) {
            uint8_t byte = packed[i / 2];
            // The high nibble is the even pixel. The byte 0x3A gives 3*16 = 48 for the first pixel
            // and 10*16 = 160 for the second.
            uint8_t v = (i & 1u) ? (byte & 0x0Fu) : (byte >> 4);
            out[i * 3] = out[i * 3 + 1] = out[i * 3 + 2] = (uint8_t)(v * 16u);
        }
    }
    // Marked loaded only after a full decode, so a failed frame is read again on the next tick.
    file->seq.loaded_file_frame = offset;
    file->seq.frame_hdr = fh;
    return 0;
}

// Shows the requested frame (reading it unless it is already in the
// buffers) and starts counting its ticks.
static uint8_t anim_file_seq_load(AnimFile* file) {
    // anim_file_set_out_buf must be called before the first tick.
    mivo_check(file->img.color_buffer, "AnimFile: no output buffer");
    uint32_t offset = file->seq.requested_file_frame;
    // A loop over a single stored frame finds it already decoded and skips the read.
    if (offset != file->seq.loaded_file_frame) {
        uint8_t error = anim_file_seq_read(file, offset);
        if (error) return error;
    }
    // A nonzero override from the range is kept. Otherwise the frame runs for its full duration.
    if (file->seq.remaining_duration == 0) file->seq.remaining_duration = file->seq.frame_hdr.duration;

    uint8_t flags = 0;
    // The display frame shown on this tick ends the range, so the end is handled now. The Last
    // flag and any Looping, Finished or SwitchToRequested flag come out on the same tick, and the
    // next tick starts whatever follows.
    if (file->seq.disp_frame_idx == file->seq.last_disp_frame) {
        anim_file_start_last_frame(file);
        flags |= AnimFileFrameFlagLast;
    }
    return (uint8_t)(flags | take_gathered(file));
}

static uint8_t anim_file_seq_load_current_frame(AnimFile* file) {
    if (file->seq.finished) return (uint8_t)(AnimFileFrameFlagNoChange | take_gathered(file));
    // A range that was just selected or restarted has no ticks counted yet.
    if (file->seq.loaded_file_frame != file->seq.requested_file_frame || file->seq.remaining_duration == 0) {
        return anim_file_seq_load(file);
    }
    // The range ends partway through a stored frame that lasts several ticks.
    if (file->seq.disp_frame_idx == file->seq.last_disp_frame) {
        if (!anim_file_start_last_frame(file)) return (uint8_t)(AnimFileFrameFlagNoChange | take_gathered(file));
        // The range starts over (or its successor starts): show its first
        // frame now, counting its ticks afresh.
        return anim_file_seq_load(file);
    }
    // Another tick of the same stored frame. Example, duration 2: the load tick sets 2, the next
    // tick leaves 1 and reports NoChange, and the third reaches 0 and loads the next frame.
    file->seq.disp_frame_idx++;
    file->seq.remaining_duration--;
    if (file->seq.remaining_duration != 0) return (uint8_t)(AnimFileFrameFlagNoChange | take_gathered(file));
    // The next stored frame starts right after this frame's payload.
    file->seq.requested_file_frame =
        file->seq.loaded_file_frame + ANIM_FILE_FRAME_HEADER_SIZE + file->seq.frame_hdr.encoded_length;
    return anim_file_seq_load(file);
}

AnimFileFrameInfo anim_file_frame(AnimFile* file) {
    mivo_check(file);
    AnimFileFrameInfo info;
    // Captured before the tick advances the counters.
    info.index = file->seq.disp_frame_idx;
    info.flags = anim_file_seq_load_current_frame(file);
    return info;
}

// ---- life ----------------------------------------------------------------------------

AnimFile* anim_file_alloc_source(const AnimFileSource* source) {
    mivo_check(source);
    AnimFile* file = (AnimFile*)calloc(1, sizeof(AnimFile));
    file->source = *source;
    // Safe on a partly built file, because the zeroed fields make anim_file_free skip whatever was
    // never allocated.
    if (!anim_file_load_meta(file)) {
        anim_file_free(file);
        return nullptr;
    }
    // When the maximum is 0, no encoded buffer exists, and any RLE frame fails at playback.
    if (file->meta.header.max_encoded_length) {
        file->img.encoded_buffer = (uint8_t*)calloc(1, file->meta.header.max_encoded_length);
    }
    // RGB888 gets its packed buffer later, when anim_file_set_out_buf aliases the caller's buffer.
    if (file->meta.color_format == AnimFileColorFormatGray4) {
        file->img.packed_buffer = (uint8_t*)calloc(1, file->meta.packed_size);
    }
    // Starts with the whole animation. Without FinishCurrent this activates at once and queues
    // SwitchToRequested for the first tick.
    AnimFileRange all{0, file->meta.header.display_frame_count - 1, file->meta.frames_start, 0,
                      AnimFilePlayFlagNone};
    anim_file_start_set_requested(file, &all);
    return file;
}

void anim_file_free(AnimFile* file) {
    mivo_check(file);
    free(file->img.encoded_buffer);
    // For RGB888 the packed picture is the caller's output buffer.
    if (file->meta.color_format == AnimFileColorFormatGray4) free(file->img.packed_buffer);
    free(file->meta.sections);
    // Closing also closes the storage File, which storage_source_close frees.
    if (file->source.close) file->source.close(file->source.context);
    free(file);
}

AnimFileInfo anim_file_info(AnimFile* file) {
    mivo_check(file);
    return file->meta.info;
}

void anim_file_set_out_buf(AnimFile* file, uint8_t* buffer) {
    mivo_check(file);
    mivo_check(buffer);
    mivo_check(!file->img.color_buffer, "AnimFile: output buffer set twice");
    file->img.color_buffer = buffer;
    // RGB888 frames decode straight into the caller's buffer, so no copy is needed.
    if (file->meta.color_format == AnimFileColorFormatRgb888) file->img.packed_buffer = buffer;
}

// ---- over the storage API ---------------------------------------------------------

static size_t storage_source_read(void* context, void* buffer, size_t size) {
    return storage_file_read((File*)context, buffer, size);
}

static bool storage_source_seek(void* context, uint32_t offset) {
    return storage_file_seek((File*)context, offset, true);
}

static uint64_t storage_source_size(void* context) {
    return storage_file_size((File*)context);
}

static void storage_source_close(void* context) {
    storage_file_free((File*)context);
}

AnimFile* anim_file_alloc(Storage* storage, const char* path) {
    mivo_check(storage);
    mivo_check(path);
    File* handle = storage_file_alloc(storage);
    // Opened read-only and only if it exists. On failure, the storage error text becomes the
    // logged reason.
    if (!storage_file_open(handle, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        anim_file_load_error(storage_file_get_error_desc(handle));
        storage_file_free(handle);
        return nullptr;
    }
    // The File now belongs to the AnimFile and is freed through close, including on the failure
    // path of anim_file_alloc_source.
    AnimFileSource source{handle, storage_source_read, storage_source_seek, storage_source_size,
                          storage_source_close};
    return anim_file_alloc_source(&source);
}
