// Processor state behind the CMSIS intrinsics: CONTROL, stack pointers,
// FPSCR, FAULTMASK, breakpoints.
#include <stdlib.h>

#include "chip_state.h"

namespace vantrel_chip {
namespace {
uint32_t g_control, g_msp, g_psp, g_fpscr, g_faultmask;
}
uint32_t core_control() { return g_control; }
void core_set_control(uint32_t v) { g_control = v & 7U; }
uint32_t core_msp() { return g_msp; }
void core_set_msp(uint32_t v) { g_msp = v; }
uint32_t core_psp() { return g_psp; }
void core_set_psp(uint32_t v) { g_psp = v; }
uint32_t core_fpscr() { return g_fpscr; }
void core_set_fpscr(uint32_t v) { g_fpscr = v; }
uint32_t core_faultmask() { return g_faultmask; }
// FAULTMASK masks everything but NMI; the virtual CPU offers PRIMASK for that.
void core_set_faultmask(uint32_t v) {
    g_faultmask = v & 1U;
    vcpu_set_primask(g_faultmask != 0);
}
void core_reset() { g_control = 0, g_msp = 0, g_psp = 0, g_fpscr = 0, g_faultmask = 0; }

void core_breakpoint(unsigned value) {
    report("breakpoint %u reached: machine halted", value);
    if (vcpu_is_running()) vcpu_request_stop(VcpuStopHalt);
    abort();  // a breakpoint outside a machine run has nowhere to go
}

}  // namespace vantrel_chip
