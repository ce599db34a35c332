/*
 * Normalizes slash-separated paths held in MivoString. It trims whitespace and trailing slashes,
 * takes the parent part, and joins two parts with exactly one slash. It also vets a relative name
 * before it is placed under a folder. path_cleanup is the common first step of dirname and append.
 * path_sanitize_relative rewrites its argument only when it succeeds and leaves it unchanged
 * otherwise.
 */
#include <toolbox/path.h>

#include <mivo/core/check.h>

#include <string.h>

namespace {

constexpr const char* kWhitespace = " \n\r\t";

// Counts the run of c at the end and keeps everything before it. "a///" becomes "a", and a string
// made only of c becomes empty.
void trim_char_end(MivoString* s, char c) {
    size_t n = mivo_string_size(s);
    while (n > 0 && mivo_string_get_char(s, n - 1) == c) n--;
    mivo_string_left(s, n);
}

void trim_char_start(MivoString* s, char c) {
    size_t n = 0;
    size_t size = mivo_string_size(s);
    while (n < size && mivo_string_get_char(s, n) == c) n++;
    mivo_string_right(s, n);
}

}  // namespace

extern "C" {

void path_cleanup(MivoString* path) {
    mivo_check(path);
    mivo_string_trim(path, kWhitespace);
    trim_char_end(path, '/');
}

// Works on a cleaned copy and cuts at the last slash. "/ext/a/b/" cleans to "/ext/a/b", its last
// slash is at 6, and the result is "/ext/a". "/a" gives an empty string, and a path with no slash
// is kept whole.
void path_extract_dirname(const char* path, MivoString* dirname) {
    mivo_check(path && dirname);
    mivo_string_set_str(dirname, path);
    path_cleanup(dirname);
    size_t slash = mivo_string_search_rchar(dirname, '/', 0);
    if (slash != MIVO_STRING_FAILURE) mivo_string_left(dirname, slash);
}

// The suffix loses whitespace and slashes at both ends, and the path loses them at its end. Both
// sides therefore meet at exactly one slash: "/ext/ " plus " /x/ " gives "/ext/x".
void path_append(MivoString* path, const char* suffix) {
    mivo_check(path && suffix);
    path_cleanup(path);
    MivoString* tail = mivo_string_alloc_set_str(suffix);
    mivo_string_trim(tail, kWhitespace);
    trim_char_start(tail, '/');
    trim_char_end(tail, '/');
    mivo_string_push_back(path, '/');
    mivo_string_cat(path, tail);
    mivo_string_free(tail);
}

void path_concat(const char* path, const char* suffix, MivoString* out_path) {
    mivo_check(path && suffix && out_path);
    mivo_string_set_str(out_path, path);
    path_append(out_path, suffix);
}

// Refuses control bytes, DEL, backslash and colon outright. It then rebuilds the name segment by
// segment: empty and "." segments are dropped, and any ".." refuses the whole name. "./a//b/"
// becomes "a/b", "a/../b" is false, and a name that ends up empty is false too.
bool path_sanitize_relative(MivoString* name) {
    mivo_check(name);
    const char* text = mivo_string_get_cstr(name);
    size_t size = mivo_string_size(name);
    for (size_t i = 0; i < size; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') return false;
    }
    MivoString* clean = mivo_string_alloc();
    bool ok = true;
    size_t start = 0;
    // The <= bound lets the segment after the last slash, or the only segment, be handled. Setting
    // start to size + 1 then ends the loop.
    while (start <= size) {
        size_t end = start;
        while (end < size && text[end] != '/') end++;
        size_t length = end - start;
        if (length == 2 && text[start] == '.' && text[start + 1] == '.') {
            ok = false;
            break;
        }
        if (length > 0 && !(length == 1 && text[start] == '.')) {
            if (!mivo_string_empty(clean)) mivo_string_push_back(clean, '/');
            for (size_t i = start; i < end; i++) mivo_string_push_back(clean, text[i]);
        }
        start = end + 1;
    }
    if (ok && mivo_string_empty(clean)) ok = false;
    if (ok) mivo_string_set(name, clean);
    mivo_string_free(clean);
    return ok;
}

}  // extern "C"
