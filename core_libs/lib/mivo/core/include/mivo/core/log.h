// The logger: formatted lines with tick, coloured level and tag, and raw
// output, both handed to a list of output handlers.
#pragma once

#include <mivo/core/base.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

// Verbosity grows from Error (2) to Trace (6); Default (0) and None (1) sit below Error.
typedef enum {
    MivoLogLevelDefault = 0,
    MivoLogLevelNone = 1,
    MivoLogLevelError = 2,
    MivoLogLevelWarn = 3,
    MivoLogLevelInfo = 4,
    MivoLogLevelDebug = 5,
    MivoLogLevelTrace = 6,
} MivoLogLevel;

#define MIVO_LOG_CLR_RESET "\033[0m"
#define MIVO_LOG_CLR_E "\033[0;31m"
#define MIVO_LOG_CLR_W "\033[0;33m"
#define MIVO_LOG_CLR_I "\033[0;32m"
#define MIVO_LOG_CLR_D "\033[0;34m"
#define MIVO_LOG_CLR_T "\033[0;35m"

typedef void (*MivoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

// A handler is a callback and context pair; removing one passes the same pair that was given to
// add.
typedef struct {
    MivoLogHandlerCallback callback;
    void* context;
} MivoLogHandler;

void mivo_log_init(void);
void mivo_log_set_level(MivoLogLevel level);
MivoLogLevel mivo_log_get_level(void);

bool mivo_log_add_handler(MivoLogHandler handler);
bool mivo_log_remove_handler(MivoLogHandler handler);

void mivo_log_tx(const uint8_t* data, size_t size);
void mivo_log_puts(const char* text);
void mivo_log_putu32(uint32_t value);
void mivo_log_puthex32(uint32_t value);

// The format attribute makes the compiler check the arguments from position 4 against the printf
// format at position 3.
void mivo_log_print_format(MivoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void mivo_log_print_vformat(MivoLogLevel level, const char* tag, const char* format, va_list args);

// Each macro fixes the level. The tag comes first, then the printf format and its arguments.
#define MIVO_LOG_E(tag, ...) mivo_log_print_format(MivoLogLevelError, tag, __VA_ARGS__)
#define MIVO_LOG_W(tag, ...) mivo_log_print_format(MivoLogLevelWarn, tag, __VA_ARGS__)
#define MIVO_LOG_I(tag, ...) mivo_log_print_format(MivoLogLevelInfo, tag, __VA_ARGS__)
#define MIVO_LOG_D(tag, ...) mivo_log_print_format(MivoLogLevelDebug, tag, __VA_ARGS__)
#define MIVO_LOG_T(tag, ...) mivo_log_print_format(MivoLogLevelTrace, tag, __VA_ARGS__)

#ifdef __cplusplus
}
#endif
