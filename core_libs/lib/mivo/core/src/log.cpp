/*
 * Sends every logged byte range to a list of registered handlers, and builds level-filtered lines
 * with a tick stamp, a coloured level letter and a tag. mivo_log_init must run first: until it has
 * allocated the mutex, mivo_log_tx and the formatters return without output, and adding or
 * removing a handler fails its check. Threads serialise on one recursive mutex.
 * mivo_log_print_vformat holds it for a whole line, and each piece passes through mivo_log_puts
 * and mivo_log_tx, which take it again. From an interrupt or with interrupts masked nothing waits:
 * bytes go out only while no thread owns the mutex.
 */
#include <FreeRTOS.h>
#include <mivo/core/check.h>
#include <mivo/core/kernel.h>
#include <mivo/core/log.h>
#include <mivo/core/memmgr.h>
#include <mivo/core/mivo_string.h>
#include <mivo/core/mutex.h>
#include <string.h>
#include <task.h>

namespace {

// One registered handler. New nodes are pushed at the head, so handlers run newest first.
struct HandlerNode {
    MivoLogHandler handler;
    HandlerNode* next;
};

// The logger's one shared state: the level threshold, the mutex that guards the handler list, and
// the list itself.
struct MivoLogParams {
    MivoLogLevel log_level;
    MivoMutex* mutex;
    HandlerNode* tx_handlers;
};

MivoLogParams log_params = {};

struct LevelStyle {
    const char* color;
    const char* letter;
};

// Any level not listed gets the reset colour and a blank letter, so the line prefix keeps its
// shape.
LevelStyle level_style(MivoLogLevel level) {
    switch (level) {
    case MivoLogLevelError:
        return {MIVO_LOG_CLR_E, "E"};
    case MivoLogLevelWarn:
        return {MIVO_LOG_CLR_W, "W"};
    case MivoLogLevelInfo:
        return {MIVO_LOG_CLR_I, "I"};
    case MivoLogLevelDebug:
        return {MIVO_LOG_CLR_D, "D"};
    case MivoLogLevelTrace:
        return {MIVO_LOG_CLR_T, "T"};
    default:
        return {MIVO_LOG_CLR_RESET, " "};
    }
}

// Before the scheduler starts there is one flow of execution and nothing to
// serialise against, so the mutex is left alone until the kernel runs.
bool lock(uint32_t timeout) {
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return true;
    return mivo_mutex_acquire(log_params.mutex, timeout) == MivoStatusOk;
}

bool unlock() {
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return true;
    return mivo_mutex_release(log_params.mutex) == MivoStatusOk;
}

// Runs with the mutex held or, in interrupt context, only while no thread holds it. Every callback
// gets the same bytes.
void call_handlers(const uint8_t* data, size_t size) {
    for (HandlerNode* node = log_params.tx_handlers; node; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

}  // namespace

extern "C" {

void mivo_log_init(void) {
    log_params.log_level = MivoLogLevelInfo;
    // Recursive because a formatted line takes the lock once for the whole line and again for each
    // piece it writes through mivo_log_tx.
    log_params.mutex = mivo_mutex_alloc(MivoMutexTypeRecursive);
    log_params.tx_handlers = nullptr;
}

void mivo_log_set_level(MivoLogLevel level) {
    mivo_check(level <= MivoLogLevelTrace);
    // Default maps to Info. A larger level is more verbose, and Trace is the largest value
    // accepted.
    log_params.log_level = (level == MivoLogLevelDefault) ? MivoLogLevelInfo : level;
}

MivoLogLevel mivo_log_get_level(void) {
    return log_params.log_level;
}

bool mivo_log_add_handler(MivoLogHandler handler) {
    mivo_check(handler.callback);
    mivo_check(log_params.mutex);
    mivo_check(lock(MivoWaitForever));
    bool added = true;
    for (HandlerNode* node = log_params.tx_handlers; node; node = node->next) {
        // A handler is a (callback, context) pair. The same callback with another context is a
        // separate handler. An identical pair is refused and returns false.
        if (node->handler.callback == handler.callback && node->handler.context == handler.context) {
            added = false;
            break;
        }
    }
    if (added) {
        HandlerNode* node = (HandlerNode*)pvPortMalloc(sizeof(HandlerNode));
        node->handler = handler;
        node->next = log_params.tx_handlers;
        log_params.tx_handlers = node;
    }
    mivo_check(unlock());
    return added;
}

// Unlinks every node that matches the pair, not just the first. It walks through a pointer to the
// link being examined, so the head needs no special case. Returns whether any node was removed.
bool mivo_log_remove_handler(MivoLogHandler handler) {
    mivo_check(log_params.mutex);
    mivo_check(lock(MivoWaitForever));
    bool removed = false;
    HandlerNode** link = &log_params.tx_handlers;
    while (*link) {
        HandlerNode* node = *link;
        if (node->handler.callback == handler.callback && node->handler.context == handler.context) {
            *link = node->next;
            vPortFree(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    mivo_check(unlock());
    return removed;
}

void mivo_log_tx(const uint8_t* data, size_t size) {
    // Before the logger exists there is nowhere to write to.
    if (log_params.mutex == nullptr) return;
    // Thread context waits as long as needed for the mutex and runs the handlers while holding it.
    if (!mivo_kernel_is_irq_or_masked()) {
        mivo_check(lock(MivoWaitForever));
        call_handlers(data, size);
        mivo_check(unlock());
    } else if (mivo_mutex_get_owner(log_params.mutex) == nullptr) {
        // Interrupts and the crash path never wait: the bytes go out only when
        // no thread is in the middle of a line.
        call_handlers(data, size);
    }
}

void mivo_log_puts(const char* text) {
    mivo_check(text);
    mivo_log_tx((const uint8_t*)text, strlen(text));
}

// Writes digits from the end of the buffer backwards. Eleven bytes hold the ten digits of
// 4294967295 plus the terminator. The do-while prints 0 as "0", and 305 is stored as '5', '0', '3'
// from right to left.
void mivo_log_putu32(uint32_t value) {
    char buffer[11];
    size_t position = sizeof(buffer) - 1;
    buffer[position] = '\0';
    do {
        buffer[--position] = (char)('0' + value % 10U);
        value /= 10U;
    } while (value != 0U);
    mivo_log_puts(&buffer[position]);
}

// Same scheme in base 16, with no prefix or padding: at most 8 digits plus the terminator, so 0x1F
// prints as "1f".
void mivo_log_puthex32(uint32_t value) {
    char buffer[9];
    size_t position = sizeof(buffer) - 1;
    buffer[position] = '\0';
    do {
        buffer[--position] = "0123456789abcdef"[value & 0xFU];
        value >>= 4;
    } while (value != 0U);
    mivo_log_puts(&buffer[position]);
}

void mivo_log_print_vformat(MivoLogLevel level, const char* tag, const char* format, va_list args) {
    // Filtering happens before any locking, so a suppressed level costs nothing more.
    if (level > log_params.log_level) return;
    if (log_params.mutex == nullptr) return;
    // While the scheduler runs, the caller waits for the mutex. Otherwise a zero timeout keeps the
    // call from blocking, and a busy mutex drops the line.
    const uint32_t timeout = mivo_kernel_is_running() ? (uint32_t)MivoWaitForever : 0U;
    if (!lock(timeout)) return;

    const LevelStyle style = level_style(level);
    // The string is first filled with the prefix and written out, then overwritten by the message.
    // Prefix and text therefore go out as separate writes within one lock hold.
    MivoString* line = mivo_string_alloc();
    mivo_string_printf(line, "%lu %s[%s][%s] " MIVO_LOG_CLR_RESET, (unsigned long)mivo_get_tick(), style.color,
                       style.letter, tag ? tag : "");
    mivo_log_puts(mivo_string_get_cstr(line));
    mivo_string_vprintf(line, format, args);
    mivo_log_puts(mivo_string_get_cstr(line));
    mivo_string_free(line);
    mivo_log_puts("\r\n");

    unlock();
}

void mivo_log_print_format(MivoLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    mivo_log_print_vformat(level, tag, format, args);
    va_end(args);
}

}  // extern "C"
