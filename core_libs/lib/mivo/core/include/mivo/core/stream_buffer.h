/*
 * Declares an opaque byte stream buffer sized at allocation with a trigger level. Send and receive
 * take a timeout and return size_t byte counts, and its exported contract lets an event loop watch
 * it.
 */
#pragma once

#include <mivo/core/base.h>
#include <mivo/core/event_loop_link.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MivoStreamBuffer MivoStreamBuffer;

extern const MivoEventLoopContract mivo_stream_buffer_event_loop_contract;

MivoStreamBuffer* mivo_stream_buffer_alloc(size_t size, size_t trigger_level);
void mivo_stream_buffer_free(MivoStreamBuffer* buffer);
size_t mivo_stream_buffer_send(MivoStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout);
size_t mivo_stream_buffer_receive(MivoStreamBuffer* buffer, void* data, size_t length, uint32_t timeout);
size_t mivo_stream_buffer_bytes_available(MivoStreamBuffer* buffer);
size_t mivo_stream_buffer_spaces_available(MivoStreamBuffer* buffer);

#ifdef __cplusplus
}
#endif
