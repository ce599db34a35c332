// A pointer file's content as the manifest path: the directory and payload
// paths derived from it.
#include <toolbox/path.h>

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 255) return 0;
    char text[256];
    memcpy(text, data, size);
    text[size] = '\0';
    MivoString* directory = mivo_string_alloc();
    MivoString* joined = mivo_string_alloc();
    path_extract_dirname(text, directory);
    path_concat(mivo_string_get_cstr(directory), text, joined);
    MivoString* name = mivo_string_alloc_set_str(text);
    if (path_sanitize_relative(name)) {
        // A name that passed never climbs out and is never empty.
        const char* s = mivo_string_get_cstr(name);
        if (!*s || strchr(s, '\\') || strchr(s, ':')) __builtin_trap();
        // No segment is ".." ("..." is an ordinary name).
        for (const char* seg = s; seg; seg = strchr(seg, '/') ? strchr(seg, '/') + 1 : nullptr) {
            if (seg[0] == '.' && seg[1] == '.' && (seg[2] == '/' || seg[2] == '\0')) __builtin_trap();
        }
    }
    mivo_string_free(name);
    mivo_string_free(joined);
    mivo_string_free(directory);
    return 0;
}
