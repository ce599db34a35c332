// Checks, assertions and the crash report.
//
// Every broken invariant is fatal: the report goes out on the raw log output
// and the core halts for good. The reason travels to the crash entry in a
// scratch register, so the general registers of the call site reach the
// report unchanged. The entry is per architecture (mivo_crash_entry.h of the
// chip or of the virtual board), which also says how registers map to the
// report's lines.
#pragma once

#include <mivo/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reason codes that stand for fixed texts.
#define MIVO_CRASH_CODE_FATAL ((const char*)0)
#define MIVO_CRASH_CODE_ASSERT ((const char*)1)
#define MIVO_CRASH_CODE_CHECK ((const char*)2)

extern const char* volatile __mivo_check_message;
extern volatile uintptr_t __mivo_check_registers[13];

// The single crash entry. Reached only through __mivo_crash(): it expects the
// reason in the scratch register and never returns.
void __mivo_crash_implementation(void) __attribute__((noreturn));

// Hook run while the report is written. The default writes a fixed line; a
// product build may provide its own (strong) definition.
void mivo_crash_handler(void);

// Entry for callers that cannot use the register path. Registers of the
// report are then zero.
void __mivo_crash_with_reason(const char* reason) __attribute__((noreturn));

// __mivo_crash(message): the register path into the crash entry.
#include <mivo_crash_entry.h>

#define __MIVO_FIRST_ARG(first, ...) first

// mivo_crash() or mivo_crash("text"): unconditional crash; without a text the
// report says "Fatal Error".
#define mivo_crash(...) __mivo_crash(__MIVO_FIRST_ARG(__VA_ARGS__ __VA_OPT__(, ) MIVO_CRASH_CODE_FATAL))

// mivo_check(condition [, "text"]): crash with "mivo_check failed" (or text).
#define mivo_check(condition, ...)                                                     \
    do {                                                                               \
        if (!(condition)) {                                                            \
            __mivo_crash(__MIVO_FIRST_ARG(__VA_ARGS__ __VA_OPT__(, ) MIVO_CRASH_CODE_CHECK)); \
        }                                                                              \
    } while (0)

// mivo_assert(condition [, "text"]): crash with "mivo_assert failed" (or text).
#define mivo_assert(condition, ...)                                                     \
    do {                                                                                \
        if (!(condition)) {                                                             \
            __mivo_crash(__MIVO_FIRST_ARG(__VA_ARGS__ __VA_OPT__(, ) MIVO_CRASH_CODE_ASSERT)); \
        }                                                                               \
    } while (0)

// Assertion whose report names the failed expression, as the C library's
// assert does.
#define mivo_assert_expr(condition)       \
    do {                                  \
        if (!(condition)) {               \
            __mivo_crash(#condition);     \
        }                                 \
    } while (0)

// The kernel's configuration assertion hook: crashes with "FreeRTOS Assert".
void vAssertCalled(const char* file, int line);

// The C library's abort() and failed assert() in firmware code: the build
// renames their references to these, so they end in a crash report like every
// other fatal error ("AbortHandler", or the failed expression).
void mivo_fw_abort(void) __attribute__((noreturn));
void mivo_fw_assert_fail(const char* expression, const char* file, unsigned int line, const char* function)
    __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
