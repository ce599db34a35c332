// Resource-manifest lines from arbitrary bytes.
#include <cstdint>
#include <cstring>

#include "update_lib/resource_manifest_i.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResourceManifestEntry entry = {};
    entry.name = mivo_string_alloc();
    MivoString* line = mivo_string_alloc();
    size_t start = 0;
    // Splits the input at each '\n', which is left out of the line; a last line with no newline is
    // parsed as well, and one entry is reused for every line.
    while (start < size) {
        const void* nl = memchr(data + start, '\n', size - start);
        size_t end = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) : size;
        // A line longer than RESOURCE_MANIFEST_LINE_MAX is skipped without being parsed.
        if (end - start <= RESOURCE_MANIFEST_LINE_MAX) {
            mivo_string_set_strn(line, reinterpret_cast<const char*>(data + start), end - start);
            ResourceManifestLineResult r = resource_manifest_parse_line(line, &entry);
            if (r == ResourceManifestLineEnd) break;
        }
        // When end equals size, start passes size and the loop ends.
        start = end + 1;
    }
    mivo_string_free(line);
    mivo_string_free(entry.name);
    return 0;
}
