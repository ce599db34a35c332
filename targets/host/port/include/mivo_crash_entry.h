// The crash entry on the virtual board (x86-64).
//
// The registers of the report are the host's at the crash call:
//   r0..r5  = rdi, rsi, rdx, rcx, r8, r9   (the argument registers, as r0-r3 on the core)
//   r6..r11 = rax, rbx, rbp, r12, r13, r14
//   lr      = the return address of the crash call (the call site)
// and the reason travels in r11, which the host calling convention leaves to
// the caller, like r12 on the core.
#pragma once

#define __mivo_crash(message)                                                        \
    do {                                                                             \
        register const char* __mivo_reason __asm__("r11") = (const char*)(message); \
        __asm__ volatile("call __mivo_crash_implementation@PLT"                      \
                         :                                                           \
                         : "r"(__mivo_reason)                                        \
                         : "memory");                                                \
        __builtin_unreachable();                                                     \
    } while (0)
