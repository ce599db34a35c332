// Path helpers on MivoString. The whitespace set is space, line feed,
// carriage return and tab.
#pragma once

#include <stdbool.h>

#include <mivo/core/mivo_string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Trims whitespace at both ends, then every trailing "/".
void path_cleanup(MivoString* path);
// Everything before the last "/" of the cleaned path; the cleaned path itself
// when it has no "/".
void path_extract_dirname(const char* path, MivoString* dirname);
// Appends "/" and the suffix trimmed of whitespace and of "/" at both ends.
void path_append(MivoString* path, const char* suffix);
// out = path, then path_append(out, suffix).
void path_concat(const char* path, const char* suffix, MivoString* out_path);

// Makes a name taken from outside input (an archive entry, a manifest line)
// safe to place under a destination folder: "." segments and repeated or
// leading/trailing "/" are dropped. Returns false, leaving the name as it was,
// when the name is empty after that or has a ".." segment, a drive prefix
// (a ":"), a backslash or a control character: such a name must never reach
// the card.
bool path_sanitize_relative(MivoString* name);

#ifdef __cplusplus
}
#endif
