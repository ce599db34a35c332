// cJSON and zlib are the system's libraries: they allocate through hooks set
// here, so their memory comes from the firmware heap.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct cJSON;

#ifdef __cplusplus
extern "C" {
#endif

// Points cJSON's allocator at the firmware heap; call before any cJSON use.
void toolbox_json_init_hooks(void);
// A JSON number that is a whole value in 0..2^32-1; anything else (another
// type, negative, too large, a fraction, not finite) is false.
bool toolbox_json_get_uint32(const struct cJSON* item, uint32_t* value);

#ifdef __cplusplus
}
#endif
