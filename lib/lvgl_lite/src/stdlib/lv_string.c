/**
 * @file lv_string.c
 */
#include "lv_string.h"
#include "lv_mem.h"
#include "lv_sprintf.h"
#include <stdio.h>
#include <string.h>

/* The memory helpers skip the library call when len is 0, so a NULL pointer with zero length never
   reaches memcpy, memset, memmove or memcmp, and a zero-length compare reports equal. */
void * lv_memcpy(void * dst, const void * src, size_t len) { return len ? memcpy(dst, src, len) : dst; }
void lv_memset(void * dst, uint8_t v, size_t len) { if(len) memset(dst, v, len); }
void * lv_memmove(void * dst, const void * src, size_t len) { return len ? memmove(dst, src, len) : dst; }
int lv_memcmp(const void * p1, const void * p2, size_t len) { return len ? memcmp(p1, p2, len) : 0; }
size_t lv_strlen(const char * str) { return strlen(str); }
size_t lv_strnlen(const char * str, size_t max_len) { return strnlen(str, max_len); }

/* Returns strlen(src), not the count copied, so a result of dst_size or more means truncation: src
   "hello" with dst_size 4 writes "hel" plus the terminator and returns 5. With dst_size 0 nothing
   is written. */
size_t lv_strlcpy(char * dst, const char * src, size_t dst_size)
{
    size_t src_len = strlen(src);
    if(dst_size > 0) {
        size_t n = src_len < dst_size - 1 ? src_len : dst_size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return src_len;
}

/* Copies at most dest_size chars and zero-fills the rest; when src has dest_size or more chars,
   dst ends without a terminator. */
char * lv_strncpy(char * dst, const char * src, size_t dest_size)
{
    size_t i = 0;
    for(; i < dest_size && src[i]; i++) dst[i] = src[i];
    for(; i < dest_size; i++) dst[i] = '\0';
    return dst;
}

char * lv_strcpy(char * dst, const char * src) { return strcpy(dst, src); }
int lv_strcmp(const char * s1, const char * s2) { return strcmp(s1, s2); }
int lv_strncmp(const char * s1, const char * s2, size_t len) { return strncmp(s1, s2, len); }
char * lv_strcat(char * dst, const char * src) { return strcat(dst, src); }
char * lv_strchr(const char * str, int c) { return strchr(str, c); }

/* The length includes the terminator, so one memcpy copies it too; the result is NULL when
   lv_malloc fails, and the caller releases it with lv_free. */
char * lv_strdup(const char * src)
{
    size_t len = strlen(src) + 1;
    char * dst = lv_malloc(len);
    if(dst) memcpy(dst, src, len);
    return dst;
}

int lv_vsnprintf(char * buffer, size_t count, const char * format, va_list va)
{
    return vsnprintf(buffer, count, format, va);
}

int lv_snprintf(char * buffer, size_t count, const char * format, ...)
{
    va_list va;
    va_start(va, format);
    int r = vsnprintf(buffer, count, format, va);
    va_end(va);
    return r;
}
