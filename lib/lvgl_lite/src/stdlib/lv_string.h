/**
 * @file lv_string.h
 * String and memory helpers with LVGL's names.
 */
#ifndef LV_STRING_H
#define LV_STRING_H

#include "../misc/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void * lv_memcpy(void * dst, const void * src, size_t len);
void lv_memset(void * dst, uint8_t v, size_t len);
void * lv_memmove(void * dst, const void * src, size_t len);
int lv_memcmp(const void * p1, const void * p2, size_t len);
static inline void lv_memzero(void * dst, size_t len) { lv_memset(dst, 0x00, len); }
size_t lv_strlen(const char * str);
size_t lv_strnlen(const char * str, size_t max_len);
/** Copies at most dst_size-1 chars and always terminates; returns the source length. */
size_t lv_strlcpy(char * dst, const char * src, size_t dst_size);
char * lv_strncpy(char * dst, const char * src, size_t dest_size);
char * lv_strcpy(char * dst, const char * src);
int lv_strcmp(const char * s1, const char * s2);
int lv_strncmp(const char * s1, const char * s2, size_t len);
/** Copy into lv_malloc memory; NULL on no memory. */
char * lv_strdup(const char * src);
char * lv_strcat(char * dst, const char * src);
char * lv_strchr(const char * str, int c);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_STRING_H */
