// Firmware RAM on the host.
//
// The build gathers the writable data of every firmware library into the
// sections vantrel_fw_data and vantrel_fw_bss (cmake/vantrel.cmake). The image
// of vantrel_fw_data as the loader left it is the firmware's "flash copy" of
// its initialised data; restoring it and zeroing vantrel_fw_bss is exactly what
// the chip's reset handler does, so every power-on starts from clean RAM even
// when one process runs the machine many times.
#include "fw_ram.h"

#include <cstdlib>

extern "C" {
// Weak: a binary that links no firmware has no such sections.
extern char __start_vantrel_fw_data[] __attribute__((weak));
extern char __stop_vantrel_fw_data[] __attribute__((weak));
extern char __start_vantrel_fw_bss[] __attribute__((weak));
extern char __stop_vantrel_fw_bss[] __attribute__((weak));
}

namespace {
char* initial_data = nullptr;
size_t initial_size = 0;

size_t data_size() {
    if (!__start_vantrel_fw_data || !__stop_vantrel_fw_data) return 0;
    return static_cast<size_t>(__stop_vantrel_fw_data - __start_vantrel_fw_data);
}

// Plain byte loops: under ASan the sections contain redzones between globals,
// which the intercepted memcpy/memset would report.
__attribute__((no_sanitize("address"))) void copy_bytes(char* dst, const char* src, size_t n) {
    volatile char* d = dst;  // volatile: keeps the compiler from turning this back into memcpy
    for (size_t i = 0; i < n; ++i) d[i] = src[i];
}
__attribute__((no_sanitize("address"))) void zero_bytes(char* dst, size_t n) {
    volatile char* d = dst;
    for (size_t i = 0; i < n; ++i) d[i] = 0;
}

// Runs before main and before any firmware code can have touched its globals.
__attribute__((constructor)) void snapshot_initial_data() {
    initial_size = data_size();
    if (initial_size == 0) return;
    initial_data = static_cast<char*>(std::malloc(initial_size));
    copy_bytes(initial_data, __start_vantrel_fw_data, initial_size);
}
}  // namespace

extern "C" void vantrel_fw_ram_reset(void) {
    if (initial_size) copy_bytes(__start_vantrel_fw_data, initial_data, initial_size);
    if (__start_vantrel_fw_bss && __stop_vantrel_fw_bss)
        zero_bytes(__start_vantrel_fw_bss, static_cast<size_t>(__stop_vantrel_fw_bss - __start_vantrel_fw_bss));
}

extern "C" size_t vantrel_fw_ram_size(void) {
    size_t bss = (__start_vantrel_fw_bss && __stop_vantrel_fw_bss)
                     ? static_cast<size_t>(__stop_vantrel_fw_bss - __start_vantrel_fw_bss)
                     : 0;
    return data_size() + bss;
}
