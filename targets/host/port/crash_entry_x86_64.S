// The crash entry proper on the virtual board (x86-64). The caller left the
// reason in r11 and every other register untouched; they are saved in report
// order (mivo_crash_entry.h) together with the return address, and handed to
// the report on an aligned stack. The frame is described for the unwinder,
// since the virtual board ends a halted task by unwinding its host thread.
    .text
    .p2align 4
    .globl __mivo_crash_implementation
    .type __mivo_crash_implementation, @function
__mivo_crash_implementation:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbp, 0
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    andq $-16, %rsp
    subq $112, %rsp
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq %rax, 48(%rsp)
    movq %rbx, 56(%rsp)
    movq (%rbp), %rax
    movq %rax, 64(%rsp)
    movq %r12, 72(%rsp)
    movq %r13, 80(%rsp)
    movq %r14, 88(%rsp)
    movq 8(%rbp), %rax
    movq %rax, 96(%rsp)
    movq %rsp, %rdi
    movq %r11, %rsi
    call __mivo_crash_report@PLT
    ud2
    .cfi_endproc
    .size __mivo_crash_implementation, .-__mivo_crash_implementation
    .section .note.GNU-stack,"",@progbits
