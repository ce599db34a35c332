/*
 * Declares an opaque event-flag group: bits of a 32-bit word that threads set, clear, read and
 * wait on.
 */
#pragma once

#include <mivo/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* This top byte contains bit 31, the bit that base.h uses to mark MivoFlag error words. */
#define MIVO_EVENT_FLAG_INVALID_BITS 0xFF000000U

typedef struct MivoEventFlag MivoEventFlag;

MivoEventFlag* mivo_event_flag_alloc(void);
void mivo_event_flag_free(MivoEventFlag* flag);
uint32_t mivo_event_flag_set(MivoEventFlag* flag, uint32_t flags);
uint32_t mivo_event_flag_clear(MivoEventFlag* flag, uint32_t flags);
uint32_t mivo_event_flag_get(MivoEventFlag* flag);
uint32_t mivo_event_flag_wait(MivoEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);

#ifdef __cplusplus
}
#endif
