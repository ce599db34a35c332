/*
 * Declares an opaque mutex, normal or recursive, with a timed acquire and a release that return
 * MivoStatus; get_owner returns the holder as a void pointer.
 */
#pragma once

#include <mivo/core/base.h>
#include <mivo/core/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoMutexTypeNormal = 0,
    MivoMutexTypeRecursive = 1,
} MivoMutexType;

typedef struct MivoMutex MivoMutex;

MivoMutex* mivo_mutex_alloc(MivoMutexType type);
void mivo_mutex_free(MivoMutex* mutex);
MivoStatus mivo_mutex_acquire(MivoMutex* mutex, uint32_t timeout);
MivoStatus mivo_mutex_release(MivoMutex* mutex);
void* mivo_mutex_get_owner(MivoMutex* mutex);

#ifdef __cplusplus
}
#endif
