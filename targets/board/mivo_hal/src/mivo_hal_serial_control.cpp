// The serial control thread: every acquire, release and log change is a
// request served one at a time on "SerialControlDriver", so the log port is
// never handed to two owners and the log never writes to a port somebody else
// holds.
#include <mivo_hal/mivo_hal_serial_control.h>

#include "hal_common.h"

namespace {

// The values double as the bounds check in the thread loop. Logging must stay the highest value.
typedef enum {
    MivoHalSerialControlMessageTypeStop = 0,
    MivoHalSerialControlMessageTypeAcquire = 1,
    MivoHalSerialControlMessageTypeRelease = 2,
    MivoHalSerialControlMessageTypeIsInUse = 3,
    MivoHalSerialControlMessageTypeLogging = 4,
} MivoHalSerialControlMessageType;

struct MivoHalSerialControlMessage {
    MivoHalSerialControlMessageType type;
    MivoEventFlag* api_lock;
    void* input;
    void* output;
};
// Four 4-byte fields on a 32-bit target. This is also the queue's item size given in
// mivo_hal_serial_control_init.
static_assert(sizeof(void*) != 4 || sizeof(MivoHalSerialControlMessage) == 16, "message is 16 bytes on the chip");

// The request payload for a logging change. An id equal to MivoHalSerialIdMax turns logging off.
struct MivoHalSerialControlMessageInputLogging {
    MivoHalSerialId id;
    uint32_t baud_rate;
};

// Control-thread state. Handle ids are fixed at init, and in_use is changed only by requests the
// control thread serves. log_serial is non-null exactly while a log handler is installed on that
// handle.
struct MivoHalSerialControl {
    MivoHalSerialHandle handles[MivoHalSerialIdMax];
    MivoMessageQueue* queue;
    MivoThread* thread;
    MivoHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    MivoLogHandler log_handler;
    // The port currently written by the log handler, or null when logging is off or its port has
    // been acquired.
    MivoHalSerialHandle* log_serial;
};

constexpr uint32_t kControlQueueDepth = 8;
constexpr uint32_t kControlStackSize = 768;
constexpr uint32_t kLogBaudRateMin = 9600;
constexpr uint32_t kLogBaudRateMax = 4000000;
// The event flag bit the control thread sets to wake the requester once its message has been
// served.
constexpr uint32_t kRequestDone = 1;

MivoHalSerialControl* serial_control;

void mivo_hal_serial_control_log_callback(const uint8_t* data, size_t size, void* context) {
    // mivo_hal_serial_tx crashes on a zero size, so empty log writes stop here.
    if (size == 0) return;
    mivo_hal_serial_tx(static_cast<MivoHalSerialHandle*>(context), data, size, MivoWaitForever);
}

void handle_acquire(void* input, void* output) {
    const MivoHalSerialId id = *static_cast<MivoHalSerialId*>(input);
    MivoHalSerialHandle** result = static_cast<MivoHalSerialHandle**>(output);
    MivoHalSerialHandle* handle = &serial_control->handles[id];
    if (handle->in_use) {
        *result = nullptr;
        return;
    }
    // Acquiring the log port first detaches and deinitialises the log, so the caller gets a handle
    // that is not initialised and must init it itself.
    if (id == serial_control->log_config_serial_id) mivo_hal_serial_control_log_set_handle(nullptr);
    handle->in_use = true;
    *result = handle;
}

void handle_release(void* input) {
    MivoHalSerialHandle* handle = *static_cast<MivoHalSerialHandle**>(input);
    mivo_assert(handle->in_use);
    // The port is deinitialised before it is marked free. If it is the configured log port,
    // logging then restarts on it at the stored rate.
    mivo_hal_serial_deinit(handle);
    handle->in_use = false;
    if (handle->id == serial_control->log_config_serial_id) mivo_hal_serial_control_log_set_handle(handle);
}

void handle_is_in_use(void* input, void* output) {
    const MivoHalSerialId id = *static_cast<MivoHalSerialId*>(input);
    *static_cast<bool*>(output) = serial_control->handles[id].in_use;
}

void handle_logging(void* input) {
    const auto* config = static_cast<MivoHalSerialControlMessageInputLogging*>(input);
    // The config is stored even when the port is busy, so handle_release can attach the log once
    // the port is freed.
    serial_control->log_config_serial_id = config->id;
    serial_control->log_config_serial_baud_rate = config->baud_rate;
    if (config->id < MivoHalSerialIdMax && !serial_control->handles[config->id].in_use) {
        mivo_hal_serial_control_log_set_handle(&serial_control->handles[config->id]);
    } else {
        mivo_hal_serial_control_log_set_handle(nullptr);
    }
}

int32_t serial_control_thread(void* context) {
    (void)context;
    bool stop = false;
    // After a Stop message, the loop keeps serving until the queue is empty, so requests already
    // queued still get their replies.
    while (!stop || mivo_message_queue_get_count(serial_control->queue) > 0) {
        MivoHalSerialControlMessage message;
        mivo_check(mivo_message_queue_get(serial_control->queue, &message, MivoWaitForever) == MivoStatusOk);
        mivo_check(message.type <= MivoHalSerialControlMessageTypeLogging);
        switch (message.type) {
        case MivoHalSerialControlMessageTypeStop: stop = true; break;
        case MivoHalSerialControlMessageTypeAcquire: handle_acquire(message.input, message.output); break;
        case MivoHalSerialControlMessageTypeRelease: handle_release(message.input); break;
        case MivoHalSerialControlMessageTypeIsInUse: handle_is_in_use(message.input, message.output); break;
        case MivoHalSerialControlMessageTypeLogging: handle_logging(message.input); break;
        }
        // The requester is woken only after the handler returns, so any output it wrote is ready
        // to read.
        if (message.api_lock) mivo_event_flag_set(message.api_lock, kRequestDone);
    }
    return 0;
}

// Sends a request and blocks until the control thread has served it.
void serial_control_request(MivoHalSerialControlMessageType type, void* input, void* output) {
    // Each request gets its own event flag. Input and output may point into the caller's stack
    // because the caller blocks until the flag is set.
    MivoEventFlag* lock = mivo_event_flag_alloc();
    MivoHalSerialControlMessage message = {type, lock, input, output};
    mivo_check(mivo_message_queue_put(serial_control->queue, &message, MivoWaitForever) == MivoStatusOk);
    mivo_event_flag_wait(lock, kRequestDone, MivoFlagWaitAny, MivoWaitForever);
    mivo_event_flag_free(lock);
}

}  // namespace

extern "C" {

void mivo_hal_serial_control_init(void) {
    mivo_check(serial_control == nullptr);
    serial_control = new MivoHalSerialControl();
    for (uint32_t i = 0; i < MivoHalSerialIdMax; i++) {
        serial_control->handles[i].id = static_cast<MivoHalSerialId>(i);
        serial_control->handles[i].in_use = false;
    }
    serial_control->queue = mivo_message_queue_alloc(kControlQueueDepth, sizeof(MivoHalSerialControlMessage));
    serial_control->thread =
        mivo_thread_alloc_service("SerialControlDriver", kControlStackSize, serial_control_thread, nullptr);
    // The thread runs at the highest priority, so requests are served promptly while the callers
    // wait.
    mivo_thread_set_priority(serial_control->thread, MivoThreadPriorityHighest);
    // Logging starts off. This is set before the thread starts so the first logging request sees a
    // defined value.
    serial_control->log_config_serial_id = MivoHalSerialIdMax;
    mivo_thread_start(serial_control->thread);

    // The default log port is set up through the thread like any other request, after the thread
    // has started.
    mivo_hal_serial_control_set_logging_config(MivoHalSerialIdUsart6, 230400);
}

MivoHalSerialHandle* mivo_hal_serial_control_acquire(MivoHalSerialId id) {
    mivo_check(serial_control);
    mivo_check(id < MivoHalSerialIdMax);
    MivoHalSerialHandle* handle = nullptr;
    serial_control_request(MivoHalSerialControlMessageTypeAcquire, &id, &handle);
    return handle;
}

void mivo_hal_serial_control_release(MivoHalSerialHandle* handle) {
    mivo_check(serial_control);
    mivo_check(handle);
    serial_control_request(MivoHalSerialControlMessageTypeRelease, &handle, nullptr);
}

void mivo_hal_serial_control_set_logging_config(MivoHalSerialId id, uint32_t baud_rate) {
    // An id equal to MivoHalSerialIdMax is accepted and disables logging, but a rate in range is
    // still required.
    mivo_check(id <= MivoHalSerialIdMax);
    mivo_check(baud_rate >= kLogBaudRateMin && baud_rate <= kLogBaudRateMax);
    // Before mivo_hal_serial_control_init, the call validates its arguments and then does nothing.
    if (!serial_control) return;
    if (id < MivoHalSerialIdMax) {
        mivo_check(mivo_hal_serial_is_baud_rate_supported(&serial_control->handles[id], baud_rate));
    }
    MivoHalSerialControlMessageInputLogging input = {id, baud_rate};
    serial_control_request(MivoHalSerialControlMessageTypeLogging, &input, nullptr);
}

void mivo_hal_serial_control_log_set_handle(MivoHalSerialHandle* handle) {
    mivo_check(serial_control);
    if (serial_control->log_serial) {
        // The handler is removed before deinit, so no log write reaches a port that is being shut
        // down.
        mivo_log_remove_handler(serial_control->log_handler);
        mivo_hal_serial_deinit(serial_control->log_serial);
        serial_control->log_serial = nullptr;
    }
    if (handle) {
        serial_control->log_serial = handle;
        // The port is initialised before the handler is added, so the first log write finds a
        // working port.
        mivo_hal_serial_init(handle, serial_control->log_config_serial_baud_rate);
        serial_control->log_handler.callback = mivo_hal_serial_control_log_callback;
        serial_control->log_handler.context = handle;
        mivo_log_add_handler(serial_control->log_handler);
    }
}

}  // extern "C"
