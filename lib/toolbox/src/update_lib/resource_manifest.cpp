// The resource manifest reader: one entry a line, forwards with
// stream_read_line and backwards by searching for line feeds.
#include <update_lib/resource_manifest.h>

#include <mivo/core/check.h>
#include <mivo/core/log.h>

#include <stdlib.h>
#include <string.h>
#include <toolbox/path.h>
#include <toolbox/stream/buffered_file_stream.h>

#include "stream/stream_i.h"
#include "update_lib/resource_manifest_i.h"

#define TAG "ResManifest"

struct ResourceManifestReader {
    Storage* storage;
    Stream* stream;
    MivoString* linebuf;
    ResourceManifestEntry entry;
    // Where stepping back starts: the start of the line of the entry last
    // returned, or the end of the file once the walk has reached it.
    size_t cursor;
};

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Unsigned decimal as the size field has it: leading whitespace, an optional
// "+", an optional "0x"/"0b" that is skipped, digits up to the first other
// character; no digits or a value above 2^32-1 is an error.
bool parse_size(const char* text, uint32_t* out) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f') text++;
    if (*text == '-') return false;
    if (*text == '+') text++;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X' || text[1] == 'b' || text[1] == 'B')) text += 2;
    uint64_t value = 0;
    bool digits = false;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > 0xFFFFFFFFu) return false;
        digits = true;
        text++;
    }
    if (!digits) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

void clear_entry(ResourceManifestEntry* entry) {
    entry->type = ResourceManifestEntryTypeUnknown;
    mivo_string_reset(entry->name);
    entry->size = 0;
    memset(entry->hash, 0, sizeof entry->hash);
}

}  // namespace

ResourceManifestLineResult resource_manifest_parse_line(MivoString* line, ResourceManifestEntry* entry) {
    clear_entry(entry);
    mivo_string_trim(line, " \n\r\t");
    if (mivo_string_empty(line)) return ResourceManifestLineSkip;
    char type = mivo_string_get_char(line, 0);
    switch (type) {
    case 'V': entry->type = ResourceManifestEntryTypeVersion; break;
    case 'T': entry->type = ResourceManifestEntryTypeTimestamp; break;
    case 'D': entry->type = ResourceManifestEntryTypeDirectory; break;
    case 'F': entry->type = ResourceManifestEntryTypeFile; break;
    default: return ResourceManifestLineSkip;
    }
    mivo_string_right(line, 2);

    if (entry->type == ResourceManifestEntryTypeFile) {
        if (mivo_string_search_char(line, ':', 0) != 32) {
            clear_entry(entry);
            return ResourceManifestLineSkip;
        }
        const char* text = mivo_string_get_cstr(line);
        for (size_t i = 0; i < 16; i++) {
            int high = hex_value(text[2 * i]);
            int low = hex_value(text[2 * i + 1]);
            if (high < 0 || low < 0) break;
            entry->hash[i] = static_cast<uint8_t>(high << 4 | low);
        }
        mivo_string_right(line, 33);
        if (!parse_size(mivo_string_get_cstr(line), &entry->size)) {
            clear_entry(entry);
            return ResourceManifestLineEnd;
        }
        size_t colon = mivo_string_search_char(line, ':', 0);
        if (colon == MIVO_STRING_FAILURE) {
            mivo_string_reset(line);
        } else {
            mivo_string_right(line, colon + 1);
        }
    }
    mivo_string_set(entry->name, line);

    if (entry->type == ResourceManifestEntryTypeFile || entry->type == ResourceManifestEntryTypeDirectory) {
        // Names are removed from the card: one that could leave the folder
        // tree must never get there.
        if (!path_sanitize_relative(entry->name)) {
            MIVO_LOG_W(TAG, "Unsafe name skipped: \"%s\"", mivo_string_get_cstr(entry->name));
            clear_entry(entry);
            return ResourceManifestLineSkip;
        }
    }
    return ResourceManifestLineEntry;
}

extern "C" {

ResourceManifestReader* resource_manifest_reader_alloc(Storage* storage) {
    auto* reader = static_cast<ResourceManifestReader*>(calloc(1, sizeof(ResourceManifestReader)));
    reader->storage = storage;
    reader->stream = buffered_file_stream_alloc(storage);
    reader->linebuf = mivo_string_alloc();
    reader->entry.name = mivo_string_alloc();
    return reader;
}

void resource_manifest_reader_free(ResourceManifestReader* resource_manifest) {
    mivo_check(resource_manifest);
    buffered_file_stream_close(resource_manifest->stream);
    stream_free(resource_manifest->stream);
    mivo_string_free(resource_manifest->linebuf);
    mivo_string_free(resource_manifest->entry.name);
    free(resource_manifest);
}

bool resource_manifest_reader_open(ResourceManifestReader* resource_manifest, const char* filename) {
    mivo_check(resource_manifest);
    return buffered_file_stream_open(resource_manifest->stream, filename, FSAM_READ, FSOM_OPEN_EXISTING);
}

ResourceManifestEntry* resource_manifest_reader_next(ResourceManifestReader* resource_manifest) {
    mivo_check(resource_manifest);
    for (;;) {
        clear_entry(&resource_manifest->entry);
        const size_t line_start = stream_tell(resource_manifest->stream);
        bool too_long = false;
        if (!stream_read_line_bounded(resource_manifest->stream, resource_manifest->linebuf,
                                      RESOURCE_MANIFEST_LINE_MAX, &too_long)) {
            resource_manifest->cursor = stream_tell(resource_manifest->stream);
            return nullptr;
        }
        if (too_long) {
            MIVO_LOG_W(TAG, "Line longer than %d bytes skipped", RESOURCE_MANIFEST_LINE_MAX);
            continue;
        }
        switch (resource_manifest_parse_line(resource_manifest->linebuf, &resource_manifest->entry)) {
        case ResourceManifestLineEntry:
            // The last line of a file without a final line feed leaves the
            // stream at the end: stepping back then starts after it, so the
            // same entry comes back first.
            resource_manifest->cursor =
                stream_eof(resource_manifest->stream) ? stream_tell(resource_manifest->stream) : line_start;
            return &resource_manifest->entry;
        case ResourceManifestLineEnd:
            resource_manifest->cursor = line_start;
            return nullptr;
        case ResourceManifestLineSkip: continue;
        }
    }
}

// Steps back line by line from the cursor until a line holds an entry. Lines
// that hold none (empty, unknown, unsafe, too long) are passed over here too,
// so a walk backwards never comes back to the entry it started from.
ResourceManifestEntry* resource_manifest_reader_previous(ResourceManifestReader* resource_manifest) {
    mivo_check(resource_manifest);
    Stream* stream = resource_manifest->stream;
    size_t end = resource_manifest->cursor;
    while (end > 0) {
        uint8_t last = 0;
        if (!stream_seek(stream, static_cast<int32_t>(end - 1), StreamOffsetFromStart) ||
            stream_read(stream, &last, 1) != 1) {
            return nullptr;
        }
        const size_t line_end = last == '\n' ? end - 1 : end;
        if (!stream_seek(stream, static_cast<int32_t>(line_end), StreamOffsetFromStart)) return nullptr;
        size_t line_start = 0;
        if (stream_seek_to_char(stream, '\n', StreamDirectionBackward)) line_start = stream_tell(stream) + 1;
        if (!stream_seek(stream, static_cast<int32_t>(line_start), StreamOffsetFromStart)) return nullptr;
        clear_entry(&resource_manifest->entry);
        bool too_long = false;
        if (stream_read_line_bounded(stream, resource_manifest->linebuf, RESOURCE_MANIFEST_LINE_MAX, &too_long) &&
            !too_long &&
            resource_manifest_parse_line(resource_manifest->linebuf, &resource_manifest->entry) ==
                ResourceManifestLineEntry) {
            resource_manifest->cursor = line_start;
            return &resource_manifest->entry;
        }
        clear_entry(&resource_manifest->entry);
        end = line_start;
    }
    return nullptr;
}

bool resource_manifest_rewind(ResourceManifestReader* resource_manifest) {
    mivo_check(resource_manifest);
    resource_manifest->cursor = 0;
    return stream_rewind(resource_manifest->stream);
}

}  // extern "C"
