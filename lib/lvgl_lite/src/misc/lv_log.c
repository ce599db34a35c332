/**
 * @file lv_log.c
 */
#include "lv_log.h"
#include "lv_assert.h"
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Stays NULL until a callback is registered, and emit then writes to stderr. */
static lv_log_print_g_cb_t custom_print_cb;

void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) { custom_print_cb = print_cb; }

static void emit(lv_log_level_t level, const char * line)
{
    if(custom_print_cb) custom_print_cb(level, line);
    else fputs(line, stderr);
}

void lv_log_add(lv_log_level_t level, const char * file, int line, const char * func, const char * format, ...)
{
    /* The range check keeps level a valid index into the five names; LV_LOG_LEVEL_USER passes the
       LV_LOG_LEVEL filter regardless. */
    if(level < LV_LOG_LEVEL_TRACE || level >= LV_LOG_LEVEL_NONE) return;
    if(level < LV_LOG_LEVEL && level != LV_LOG_LEVEL_USER) return;
    static const char * const names[] = {"Trace", "Info", "Warn", "Error", "User"};
    /* The message text is cut at 191 characters and the whole line at 319, since vsnprintf and
       snprintf truncate and always terminate. */
    char msg[192];
    va_list va;
    va_start(va, format);
    vsnprintf(msg, sizeof(msg), format, va);
    va_end(va);
    /* Only the part of the path after the last '/' is logged. */
    const char * base = strrchr(file, '/');
    base = base ? base + 1 : file;
    char buf[320];
    snprintf(buf, sizeof(buf), "[%s] %s: %s (in %s line #%d)\n", names[level], func, msg, base, line);
    emit(level, buf);
}

/* No prefix and no level check; the text is always emitted at LV_LOG_LEVEL_USER. */
void lv_log(const char * format, ...)
{
    char buf[256];
    va_list va;
    va_start(va, format);
    vsnprintf(buf, sizeof(buf), format, va);
    va_end(va);
    emit(LV_LOG_LEVEL_USER, buf);
}

void lv_assert_handler(const char * expr, const char * file, int line)
{
    lv_log_add(LV_LOG_LEVEL_ERROR, file, line, "assert", "Asserted: %s", expr);
    abort();
}
