// The hardware random generator.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the generator and seeds the C library's rand() with one hardware word.
void mivo_hal_random_init(void);
// One 32-bit word from the generator (thread context).
uint32_t mivo_hal_random_get(void);

#ifdef __cplusplus
}
#endif
