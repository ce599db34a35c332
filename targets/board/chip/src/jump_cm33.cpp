// The jump on the chip: the target image's vector table starts with its
// initial main stack pointer and its reset vector.
#include <mivo_hal/mivo_hal_port.h>

extern "C" void mivo_hal_port_jump(uint32_t image) {
    const volatile uint32_t* vectors = reinterpret_cast<const volatile uint32_t*>(image);
    const uint32_t stack = vectors[0];
    const uint32_t entry = vectors[1];
    __asm volatile(
        "msr msp, %0\n\t"
        "isb 0xF\n\t"
        "bx %1\n\t"
        :
        : "r"(stack), "r"(entry)
        : "memory");
}
