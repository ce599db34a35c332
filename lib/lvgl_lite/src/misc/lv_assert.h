/**
 * @file lv_assert.h
 * Misuse that would corrupt memory stops the program (logged first).
 */
#ifndef LV_ASSERT_H
#define LV_ASSERT_H

#include "lv_types.h"
#include "lv_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marked noreturn, so nothing after a failed LV_ASSERT runs. */
void lv_assert_handler(const char * expr, const char * file, int line) __attribute__((noreturn));

/* do/while(0) makes the macro a single statement; #expr passes the expression's text to the log. */
#define LV_ASSERT(expr)                                                                           \
    do {                                                                                          \
        if(!(expr)) lv_assert_handler(#expr, __FILE__, __LINE__);                                 \
    } while(0)
/* A string literal is never null, so only expr decides the outcome, yet the message appears in the
   logged text. */
#define LV_ASSERT_MSG(expr, msg) LV_ASSERT((expr) && (msg))
#define LV_ASSERT_NULL(p) LV_ASSERT((p) != NULL)
#define LV_ASSERT_MALLOC(p) LV_ASSERT((p) != NULL)

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LV_ASSERT_H */
