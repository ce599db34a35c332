// The crash entry on the chip (Armv8-M Mainline, Thumb).
//
// The registers of the report are the core's at the crash call: r0..r11 as
// they were, lr = the return address of the crash call (the call site). The
// reason travels in r12 (ip), the intra-procedure scratch register that no
// caller expects to keep.
#pragma once

#define __mivo_crash(message)                                                        \
    do {                                                                             \
        register const char* __mivo_reason __asm__("r12") = (const char*)(message); \
        __asm__ volatile("bl __mivo_crash_implementation"                            \
                         :                                                           \
                         : "r"(__mivo_reason)                                        \
                         : "lr", "memory");                                          \
        __builtin_unreachable();                                                     \
    } while (0)
