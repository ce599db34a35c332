// Checks of the tar archive's entry handler, for tests and fuzzing.
#pragma once

#include <stddef.h>

typedef enum {
    TarPaxNoPath,     // records that do not rename the next entry
    TarPaxHasPath,    // a "path" record: the next entry's name is elsewhere
    TarPaxMalformed,  // not a sequence of "<length> <key>=<value>\n" records
} TarPaxResult;

TarPaxResult tar_pax_scan(const char* data, size_t size);
