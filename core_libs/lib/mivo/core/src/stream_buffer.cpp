/*
 * Wraps a kernel stream buffer whose control block and byte storage share one allocation: the
 * struct header followed by size + 1 bytes of storage. Send and receive work from tasks and from
 * interrupts. A send that leaves at least trigger_level bytes waiting notifies the link's In
 * event, and any receive that takes bytes notifies Out. The exported contract gives an event loop
 * the link and the levels: In while bytes are available, Out while there is space. Free requires
 * the link to be detached first.
 */
#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/kernel.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/stream_buffer.h>
#include <stream_buffer.h>

struct MivoStreamBuffer {
    StaticStreamBuffer_t container;
    MivoEventLoopLink event_loop_link;
    size_t trigger_level;
    // Flexible array; the storage follows the header in the same allocation.
    uint8_t buffer[];
};

namespace {
StreamBufferHandle_t handle(MivoStreamBuffer* buffer) {
    return (StreamBufferHandle_t)&buffer->container;
}

MivoEventLoopLink* get_link(MivoEventLoopObject* object) {
    return &((MivoStreamBuffer*)object)->event_loop_link;
}

bool get_level(MivoEventLoopObject* object, MivoEventLoopEvent event) {
    MivoStreamBuffer* buffer = (MivoStreamBuffer*)object;
    if (event == MivoEventLoopEventIn) return mivo_stream_buffer_bytes_available(buffer) > 0U;
    if (event == MivoEventLoopEventOut) return mivo_stream_buffer_spaces_available(buffer) > 0U;
    mivo_crash();
}
}  // namespace

extern "C" {

const MivoEventLoopContract mivo_stream_buffer_event_loop_contract = {get_link, get_level};

MivoStreamBuffer* mivo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    mivo_check(size != 0U);
    // Keeps size + 1 and the allocation sum from overflowing; the extra byte is the one the kernel
    // leaves free.
    mivo_check(size < 0x80000000U);
    MivoStreamBuffer* buffer = (MivoStreamBuffer*)pvPortMalloc(sizeof(MivoStreamBuffer) + size + 1U);
    // A zero trigger is stored as 1, so any non-empty buffer meets the notify test; for example
    // trigger 0 with 3 bytes waiting gives 3 >= 1.
    buffer->trigger_level = trigger_level ? trigger_level : 1U;
    // One byte of the kernel's storage always stays free.
    mivo_check(xStreamBufferCreateStatic(size + 1U, trigger_level, buffer->buffer, &buffer->container) ==
               handle(buffer));
    return buffer;
}

void mivo_stream_buffer_free(MivoStreamBuffer* buffer) {
    mivo_check(buffer);
    mivo_check(buffer->event_loop_link.item_in == nullptr && buffer->event_loop_link.item_out == nullptr);
    vStreamBufferDelete(handle(buffer));
    vPortFree(buffer);
}

size_t mivo_stream_buffer_send(MivoStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout) {
    mivo_check(buffer);
    size_t sent;
    if (mivo_kernel_is_irq()) {
        BaseType_t woken = pdFALSE;
        sent = xStreamBufferSendFromISR(handle(buffer), data, length, &woken);
        // Notifies only once the fill level reaches the trigger; for example with trigger 8 and 5
        // bytes held, sending 2 gives 7 and no notify, while sending 4 more gives 11 and notifies.
        if (sent > 0U && mivo_stream_buffer_bytes_available(buffer) >= buffer->trigger_level) {
            mivo_event_loop_link_notify(&buffer->event_loop_link, MivoEventLoopEventIn);
        }
        portYIELD_FROM_ISR(woken);
        return sent;
    }
    sent = xStreamBufferSend(handle(buffer), data, length, timeout);
    if (sent > 0U && mivo_stream_buffer_bytes_available(buffer) >= buffer->trigger_level) {
        mivo_event_loop_link_notify(&buffer->event_loop_link, MivoEventLoopEventIn);
    }
    return sent;
}

size_t mivo_stream_buffer_receive(MivoStreamBuffer* buffer, void* data, size_t length, uint32_t timeout) {
    mivo_check(buffer);
    size_t received;
    if (mivo_kernel_is_irq()) {
        BaseType_t woken = pdFALSE;
        received = xStreamBufferReceiveFromISR(handle(buffer), data, length, &woken);
        if (received > 0U) mivo_event_loop_link_notify(&buffer->event_loop_link, MivoEventLoopEventOut);
        portYIELD_FROM_ISR(woken);
        return received;
    }
    received = xStreamBufferReceive(handle(buffer), data, length, timeout);
    // Any receive that frees bytes reports space to the Out side.
    if (received > 0U) mivo_event_loop_link_notify(&buffer->event_loop_link, MivoEventLoopEventOut);
    return received;
}

// Kernel byte count, used by the In level query and by the send trigger test.
size_t mivo_stream_buffer_bytes_available(MivoStreamBuffer* buffer) {
    mivo_check(buffer);
    return xStreamBufferBytesAvailable(handle(buffer));
}

size_t mivo_stream_buffer_spaces_available(MivoStreamBuffer* buffer) {
    mivo_check(buffer);
    return xStreamBufferSpacesAvailable(handle(buffer));
}

}  // extern "C"
