// Internal seams between the pieces of the core runtime.
#pragma once

#include <mivo/core/base.h>

// Power-on values of each piece's globals (see mivo_core_host_reset).
void mivo_core_heap_reset(void);
void mivo_core_log_reset(void);
void mivo_core_thread_reset(void);
void mivo_core_record_reset(void);
