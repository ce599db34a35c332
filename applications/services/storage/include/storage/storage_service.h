// Entry of the storage service thread ("StorageSrv" in the service table).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t storage_srv(void* context);

#ifdef __cplusplus
}
#endif
