/**
 * @file lv_sprintf.h
 */
#ifndef LV_SPRINTF_H
#define LV_SPRINTF_H

#include <stdarg.h>
#include "../misc/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The format attribute lets GCC-style compilers check the variadic arguments, from parameter 4 on,
   against the format string in parameter 3. */
int lv_snprintf(char * buffer, size_t count, const char * format, ...) __attribute__((format(printf, 3, 4)));
int lv_vsnprintf(char * buffer, size_t count, const char * format, va_list va);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_SPRINTF_H */
