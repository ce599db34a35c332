// Checks, assertions and the crash report.
//
// Every broken invariant is fatal: the report goes out on the raw log output
// and the core halts for good. The reason travels to the crash entry in a
// scratch register, so the general registers of the call site reach the
// report unchanged.
//
// On the virtual board (x86-64) the registers of the report are the host's:
//   r0..r5  = rdi, rsi, rdx, rcx, r8, r9   (the argument registers, as r0-r3 on the core)
//   r6..r11 = rax, rbx, rbp, r12, r13, r14
//   lr      = the return address of the crash call (the call site)
// and the reason travels in r11, which the host calling convention leaves to
// the caller, like r12 on the core.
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

// Portable entry for callers that cannot use the register path (and for
// hosts other than x86-64). Registers of the report are then zero.
void __mivo_crash_with_reason(const char* reason) __attribute__((noreturn));

#if defined(__x86_64__)
#define __mivo_crash(message)                                                     \
    do {                                                                          \
        register const char* __mivo_reason __asm__("r11") = (const char*)(message); \
        __asm__ volatile("call __mivo_crash_implementation@PLT"                   \
                         :                                                        \
                         : "r"(__mivo_reason)                                     \
                         : "memory");                                             \
        __builtin_unreachable();                                                  \
    } while (0)
#else
#define __mivo_crash(message) __mivo_crash_with_reason((const char*)(message))
#endif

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
