// The record registry: services publish their instance under a name, and
// opening a name waits until it has been published.
#pragma once

#include <mivo/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

void mivo_record_init(void);
bool mivo_record_exists(const char* name);
void mivo_record_create(const char* name, void* data);
void* mivo_record_open(const char* name);
void mivo_record_close(const char* name);

#ifdef __cplusplus
}
#endif
