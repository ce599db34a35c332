// Shared types of the core runtime: status codes, wait and flag conventions.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoWaitForever = 0xFFFFFFFFU,
} MivoWait;

// Options of the flag waits and the error words they return. Any returned
// flag word with bit 31 set is an error.
typedef enum {
    MivoFlagWaitAny = 0x00000000U,
    MivoFlagWaitAll = 0x00000001U,
    MivoFlagNoClear = 0x00000002U,

    MivoFlagError = 0x80000000U,
    MivoFlagErrorUnknown = 0xFFFFFFFFU,
    MivoFlagErrorTimeout = 0xFFFFFFFEU,
    MivoFlagErrorResource = 0xFFFFFFFDU,
    MivoFlagErrorParameter = 0xFFFFFFFCU,
    MivoFlagErrorISR = 0xFFFFFFFAU,
} MivoFlag;

typedef enum {
    MivoStatusOk = 0,
    MivoStatusError = -1,
    MivoStatusErrorTimeout = -2,
    MivoStatusErrorResource = -3,
    MivoStatusErrorParameter = -4,
    MivoStatusErrorNoMemory = -5,
    MivoStatusErrorISR = -6,
    MivoStatusReserved = 0x7FFFFFFF,
} MivoStatus;

typedef enum {
    MivoSignalExit = 0,
    MivoSignalAboutToExit = 1,
    MivoSignalCustom = 100,
} MivoSignal;

#define MIVO_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define MIVO_MIN(a, b) ((a) < (b) ? (a) : (b))
#define MIVO_MAX(a, b) ((a) > (b) ? (a) : (b))

#ifdef __cplusplus
}
#endif
