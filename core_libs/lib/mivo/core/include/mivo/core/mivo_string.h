// MivoString: owned, growable, always zero-terminated byte text.
#pragma once

#include <mivo/core/base.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

// (size_t)-1 equals SIZE_MAX, beyond any index a string can reach, and it has the same size_t type
// as the results of the three search functions.
#define MIVO_STRING_FAILURE ((size_t)-1)

typedef struct MivoString MivoString;

MivoString* mivo_string_alloc(void);
MivoString* mivo_string_alloc_set(const MivoString* source);
MivoString* mivo_string_alloc_set_str(const char* text);
// Format checking: the format is argument 1, and its values start at argument 2.
MivoString* mivo_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As with vprintf, args is indeterminate after the call. The caller still needs va_end, and must
// va_copy first to reuse it.
MivoString* mivo_string_alloc_vprintf(const char* format, va_list args);
void mivo_string_free(MivoString* string);

const char* mivo_string_get_cstr(const MivoString* string);
size_t mivo_string_size(const MivoString* string);
bool mivo_string_empty(const MivoString* string);
char mivo_string_get_char(const MivoString* string, size_t index);

void mivo_string_set(MivoString* string, const MivoString* source);
void mivo_string_set_str(MivoString* string, const char* text);
void mivo_string_set_strn(MivoString* string, const char* text, size_t length);
void mivo_string_reset(MivoString* string);
void mivo_string_reserve(MivoString* string, size_t capacity);
void mivo_string_push_back(MivoString* string, char character);
void mivo_string_cat(MivoString* string, const MivoString* other);
void mivo_string_cat_str(MivoString* string, const char* text);
// Returns int like the C printf family, unlike the void setters above. The format is argument 2,
// and its values start at argument 3.
int mivo_string_printf(MivoString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int mivo_string_vprintf(MivoString* string, const char* format, va_list args);
int mivo_string_cat_printf(MivoString* string, const char* format, ...) __attribute__((format(printf, 2, 3)));
int mivo_string_cat_vprintf(MivoString* string, const char* format, va_list args);

void mivo_string_left(MivoString* string, size_t count);
void mivo_string_right(MivoString* string, size_t start);
// Position and length are size_t, and the replacement text is a zero-terminated C string.
void mivo_string_replace_at(MivoString* string, size_t position, size_t length, const char* text);
void mivo_string_trim(MivoString* string, const char* characters);

// cmp returns int while equal returns bool; the _str forms compare against a plain C string.
int mivo_string_cmp(const MivoString* a, const MivoString* b);
int mivo_string_cmp_str(const MivoString* string, const char* text);
bool mivo_string_equal(const MivoString* a, const MivoString* b);
bool mivo_string_equal_str(const MivoString* string, const char* text);
bool mivo_string_start_with_str(const MivoString* string, const char* text);
bool mivo_string_end_with_str(const MivoString* string, const char* text);
// Each search takes a start index, and its size_t result shares its type with MIVO_STRING_FAILURE.
size_t mivo_string_search_str(const MivoString* string, const char* needle, size_t start);
size_t mivo_string_search_char(const MivoString* string, char character, size_t start);
size_t mivo_string_search_rchar(const MivoString* string, char character, size_t start);

#ifdef __cplusplus
}
#endif
