// The crash entry proper on the chip. The caller left the reason in r12 and
// every other register untouched; r0-r11 and lr (the call site) are saved in
// report order and handed to the report with the reason. The stack stays
// 8-byte aligned for the call (13 words saved plus one of padding).
    .syntax unified
    .thumb
    .text
    .p2align 2
    .globl __mivo_crash_implementation
    .type __mivo_crash_implementation, %function
    .thumb_func
__mivo_crash_implementation:
    sub sp, sp, #4
    push {r0-r11, lr}
    mov r0, sp
    mov r1, r12
    bl __mivo_crash_report
    udf #0
    .size __mivo_crash_implementation, .-__mivo_crash_implementation
