// MivoString: a byte string with size and capacity; short texts stay inside
// the object. Invariant: size < capacity and data[size] == 0.
#include <mivo/core/check.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/mivo_string.h>
#include <stdio.h>
#include <string.h>

namespace {
// Texts of up to 23 bytes fit inline together with their terminator.
constexpr size_t kInlineCapacity = 24;
}

// data points either at inline_buffer or at a heap block the string owns. Every release path frees
// data only when it is not inline_buffer, which is why the stack temporaries below are set up with
// init_string and released the same way.
struct MivoString {
    char* data;
    size_t size;
    size_t capacity;
    char inline_buffer[kInlineCapacity];
};

namespace {

void check_string(const MivoString* string) {
    mivo_assert_expr(string != NULL);
    mivo_assert_expr(string->size < string->capacity);
    mivo_assert_expr(string->data[string->size] == '\0');
}

void init_string(MivoString* string) {
    string->data = string->inline_buffer;
    string->size = 0;
    string->capacity = kInlineCapacity;
    string->inline_buffer[0] = '\0';
}

// Makes room for `length` bytes plus the terminator, keeping the contents.
void ensure_capacity(MivoString* string, size_t length) {
    mivo_assert_expr(length < 0x7FFFFFFFU);
    if (length < string->capacity) return;
    size_t capacity = string->capacity;
    while (capacity <= length) capacity = capacity + capacity / 2 + 16;
    char* data = (char*)pvPortMalloc(capacity);
    memcpy(data, string->data, string->size + 1);
    if (string->data != string->inline_buffer) vPortFree(string->data);
    string->data = data;
    string->capacity = capacity;
}

// A short text is moved in place, and memmove allows the overlap. A longer text gets a fresh block
// of exactly length + 1 bytes, filled before the old buffer is released, so a source inside the
// old buffer is still readable during the copy.
void assign(MivoString* string, const char* text, size_t length) {
    // The text may point into the string itself.
    if (length < string->capacity) {
        memmove(string->data, text, length);
    } else {
        char* data = (char*)pvPortMalloc(length + 1);
        memcpy(data, text, length);
        if (string->data != string->inline_buffer) vPortFree(string->data);
        string->data = data;
        string->capacity = length + 1;
    }
    string->size = length;
    string->data[length] = '\0';
}

void append(MivoString* string, const char* text, size_t length) {
    // The range test uses capacity, not size, so any pointer into the current buffer counts as a
    // piece of the string itself.
    if (text >= string->data && text < string->data + string->capacity) {
        // Appending a piece of itself: copy first, since growing moves it.
        MivoString copy;
        init_string(&copy);
        assign(&copy, text, length);
        append(string, copy.data, length);
        if (copy.data != copy.inline_buffer) vPortFree(copy.data);
        return;
    }
    ensure_capacity(string, string->size + length);
    memcpy(string->data + string->size, text, length);
    string->size += length;
    string->data[string->size] = '\0';
}

// Measures first with a one-byte buffer on a copy of args, since a va_list can be walked only
// once. It then formats into a separate temporary and assigns the result, so arguments that point
// into the target are read before the target changes. A negative result leaves the string
// untouched and is returned as is.
int format_into(MivoString* string, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[1];
    int length = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (length < 0) return length;
    MivoString result;
    init_string(&result);
    ensure_capacity(&result, (size_t)length);
    vsnprintf(result.data, (size_t)length + 1, format, args);
    result.size = (size_t)length;
    assign(string, result.data, result.size);
    if (result.data != result.inline_buffer) vPortFree(result.data);
    return length;
}

}  // namespace

extern "C" {

MivoString* mivo_string_alloc(void) {
    // No null check follows because pvPortMalloc calls mivo_crash on failure.
    MivoString* string = (MivoString*)pvPortMalloc(sizeof(MivoString));
    init_string(string);
    return string;
}

// Copies by size, not by strlen, so zero bytes inside the source are kept.
MivoString* mivo_string_alloc_set(const MivoString* source) {
    check_string(source);
    MivoString* string = mivo_string_alloc();
    assign(string, source->data, source->size);
    return string;
}

MivoString* mivo_string_alloc_set_str(const char* text) {
    mivo_assert_expr(text != NULL);
    MivoString* string = mivo_string_alloc();
    assign(string, text, strlen(text));
    return string;
}

MivoString* mivo_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    MivoString* string = mivo_string_alloc_vprintf(format, args);
    va_end(args);
    return string;
}

MivoString* mivo_string_alloc_vprintf(const char* format, va_list args) {
    MivoString* string = mivo_string_alloc();
    mivo_string_vprintf(string, format, args);
    return string;
}

void mivo_string_free(MivoString* string) {
    check_string(string);
    if (string->data != string->inline_buffer) vPortFree(string->data);
    vPortFree(string);
}

const char* mivo_string_get_cstr(const MivoString* string) {
    check_string(string);
    return string->data;
}

size_t mivo_string_size(const MivoString* string) {
    check_string(string);
    return string->size;
}

bool mivo_string_empty(const MivoString* string) {
    check_string(string);
    return string->size == 0;
}

char mivo_string_get_char(const MivoString* string, size_t index) {
    check_string(string);
    mivo_assert_expr(index < string->size);
    return string->data[index];
}

void mivo_string_set(MivoString* string, const MivoString* source) {
    check_string(string);
    check_string(source);
    assign(string, source->data, source->size);
}

void mivo_string_set_str(MivoString* string, const char* text) {
    check_string(string);
    mivo_assert_expr(text != NULL);
    assign(string, text, strlen(text));
}

void mivo_string_set_strn(MivoString* string, const char* text, size_t length) {
    check_string(string);
    mivo_assert_expr(text != NULL);
    // Copies up to length bytes and stops early at a zero byte: ("abc", 5) stores "abc", and
    // ("abcdef", 2) stores "ab".
    assign(string, text, strnlen(text, length));
}

// Unlike setting an empty text, this also gives back a heap buffer.
void mivo_string_reset(MivoString* string) {
    check_string(string);
    if (string->data != string->inline_buffer) vPortFree(string->data);
    init_string(string);
}

// capacity counts bytes of text, not the terminator. Reserving 24 on a fresh string grows it to
// 52, and a smaller value never shrinks it.
void mivo_string_reserve(MivoString* string, size_t capacity) {
    check_string(string);
    ensure_capacity(string, capacity);
}

void mivo_string_push_back(MivoString* string, char character) {
    check_string(string);
    ensure_capacity(string, string->size + 1);
    // ensure_capacity left room for the terminator written next.
    string->data[string->size++] = character;
    string->data[string->size] = '\0';
}

void mivo_string_cat(MivoString* string, const MivoString* other) {
    check_string(string);
    check_string(other);
    append(string, other->data, other->size);
}

void mivo_string_cat_str(MivoString* string, const char* text) {
    check_string(string);
    mivo_assert_expr(text != NULL);
    append(string, text, strlen(text));
}

int mivo_string_printf(MivoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = mivo_string_vprintf(string, format, args);
    va_end(args);
    return result;
}

int mivo_string_vprintf(MivoString* string, const char* format, va_list args) {
    check_string(string);
    mivo_assert_expr(format != NULL);
    return format_into(string, format, args);
}

int mivo_string_cat_printf(MivoString* string, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = mivo_string_cat_vprintf(string, format, args);
    va_end(args);
    return result;
}

// Formats into a separate piece and appends it only on success. A formatting error leaves the
// string unchanged, and the arguments may point into it.
int mivo_string_cat_vprintf(MivoString* string, const char* format, va_list args) {
    check_string(string);
    mivo_assert_expr(format != NULL);
    MivoString piece;
    init_string(&piece);
    int result = format_into(&piece, format, args);
    if (result >= 0) append(string, piece.data, piece.size);
    if (piece.data != piece.inline_buffer) vPortFree(piece.data);
    return result;
}

// Keeps the first count bytes. A count at or past the size changes nothing, and capacity is never
// released.
void mivo_string_left(MivoString* string, size_t count) {
    check_string(string);
    if (count < string->size) {
        string->size = count;
        string->data[count] = '\0';
    }
}

// Drops the first start bytes: "hello" with start 2 becomes "llo". A start at or past the size
// empties the string.
void mivo_string_right(MivoString* string, size_t start) {
    check_string(string);
    if (start >= string->size) {
        string->size = 0;
        string->data[0] = '\0';
        return;
    }
    const size_t length = string->size - start;
    memmove(string->data, string->data + start, length);
    string->size = length;
    string->data[length] = '\0';
}

void mivo_string_replace_at(MivoString* string, size_t position, size_t length, const char* text) {
    check_string(string);
    mivo_assert_expr(text != NULL);
    mivo_assert_expr(position <= string->size);
    // A length that runs past the end is cut: in "abcdef", position 2 with length 10 replaces
    // "cdef".
    if (length > string->size - position) length = string->size - position;
    MivoString result;
    init_string(&result);
    // Built in a temporary so that text may point into the string itself.
    append(&result, string->data, position);
    append(&result, text, strlen(text));
    append(&result, string->data + position + length, string->size - position - length);
    assign(string, result.data, result.size);
    if (result.data != result.inline_buffer) vPortFree(result.data);
}

void mivo_string_trim(MivoString* string, const char* characters) {
    check_string(string);
    mivo_assert_expr(characters != NULL);
    size_t first = 0;
    while (first < string->size && strchr(characters, string->data[first]) && string->data[first] != '\0') first++;
    size_t last = string->size;
    while (last > first && strchr(characters, string->data[last - 1]) && string->data[last - 1] != '\0') last--;
    memmove(string->data, string->data + first, last - first);
    string->size = last - first;
    string->data[string->size] = '\0';
}

}  // extern "C"

namespace {

// Byte-wise over both lengths, so a zero byte inside a string is compared
// like any other byte instead of ending the comparison.
int compare_bytes(const char* a, size_t a_size, const char* b, size_t b_size) {
    // Equal common prefixes are ordered by length: "ab" against "abc" gives -1.
    const size_t common = a_size < b_size ? a_size : b_size;
    const int result = memcmp(a, b, common);
    if (result != 0) return result;
    return (a_size > b_size) - (a_size < b_size);
}

}  // namespace

extern "C" {

int mivo_string_cmp(const MivoString* a, const MivoString* b) {
    check_string(a);
    check_string(b);
    return compare_bytes(a->data, a->size, b->data, b->size);
}

int mivo_string_cmp_str(const MivoString* string, const char* text) {
    check_string(string);
    mivo_assert_expr(text != NULL);
    return compare_bytes(string->data, string->size, text, strlen(text));
}

bool mivo_string_equal(const MivoString* a, const MivoString* b) {
    return mivo_string_cmp(a, b) == 0;
}

bool mivo_string_equal_str(const MivoString* string, const char* text) {
    return mivo_string_cmp_str(string, text) == 0;
}

bool mivo_string_start_with_str(const MivoString* string, const char* text) {
    check_string(string);
    mivo_assert_expr(text != NULL);
    const size_t length = strlen(text);
    // An empty text matches the start of every string.
    return length <= string->size && memcmp(string->data, text, length) == 0;
}

bool mivo_string_end_with_str(const MivoString* string, const char* text) {
    check_string(string);
    mivo_assert_expr(text != NULL);
    const size_t length = strlen(text);
    return length <= string->size && memcmp(string->data + string->size - length, text, length) == 0;
}

size_t mivo_string_search_str(const MivoString* string, const char* needle, size_t start) {
    check_string(string);
    mivo_assert_expr(needle != NULL);
    if (start > string->size) return MIVO_STRING_FAILURE;
    const size_t length = strlen(needle);
    // A start equal to the size is allowed: an empty needle then returns start, and any other
    // needle fails.
    if (length > string->size - start) return MIVO_STRING_FAILURE;
    for (size_t position = start; position + length <= string->size; position++) {
        if (memcmp(string->data + position, needle, length) == 0) return position;
    }
    return MIVO_STRING_FAILURE;
}

// A start at or past the size finds nothing.
size_t mivo_string_search_char(const MivoString* string, char character, size_t start) {
    check_string(string);
    for (size_t position = start; position < string->size; position++) {
        if (string->data[position] == character) return position;
    }
    return MIVO_STRING_FAILURE;
}

// Scans backward from the last byte down to index start, inclusive: "a/b/c" with '/' and start 0
// gives 3, while with start 4 it fails.
size_t mivo_string_search_rchar(const MivoString* string, char character, size_t start) {
    check_string(string);
    for (size_t position = string->size; position > start; position--) {
        if (string->data[position - 1] == character) return position - 1;
    }
    return MIVO_STRING_FAILURE;
}

}  // extern "C"
