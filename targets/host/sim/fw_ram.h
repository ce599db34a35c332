#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
// Restores the firmware's initialised data and zeroes its uninitialised data,
// as the chip's reset handler does at every power-on.
void vantrel_fw_ram_reset(void);
// Bytes of firmware RAM (data + bss) in this binary.
size_t vantrel_fw_ram_size(void);
#ifdef __cplusplus
}
#endif
