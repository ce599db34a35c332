// The bootloader dialog. Bytes arrive from the UART interrupt through a
// stream buffer into the private event loop, which appends them to the
// received text and runs one dialog step per chunk. Two timers end a run
// that goes nowhere: the idle watchdog (no byte for a period) and the state
// deadline (a state that lasts too long however much the peer talks).
#include <sl_updater/sl_updater.h>

#include <kermit/kermit.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_power.h>
#include <mivo_hal/mivo_hal_serial.h>
#include <mivo_hal/mivo_hal_serial_control.h>
#include <storage/storage.h>

#include <stdlib.h>
#include <string.h>

#define TAG "SlUpdater"

namespace {

// This is the capacity of the stream buffer between the UART interrupt and the loop.
constexpr size_t kRxBufferSize = 512;
constexpr uint32_t kIdlePeriodMs = 3000;
// This is the period of sl_updater_tick, which reports install progress ten times a second.
constexpr uint32_t kTickMs = 100;
// Each attempt starts the link at this speed, and the bootloader's menu is read at it until
// change_baud_rate switches.
constexpr uint32_t kLinkBaudRate = 115200;
constexpr uint32_t kAutoBaudTimeoutMs = 13000;
constexpr uint8_t kKermitTimeoutSeconds = 2;
// A dialog state lasts at most this long, and so does the wait for each
// acknowledgement during the upload.
constexpr uint32_t kStateDeadlineMs = 10000;
// The received text keeps only its tail between chunks (at most a receive
// buffer more while a chunk is handled): every prompt is far shorter, and a
// peer that keeps talking must not fill the heap.
constexpr size_t kRxTextLimit = 256;
constexpr size_t kRxTextKeep = 64;
// "U"s sent while waiting for the bootloader to confirm the new speed.
constexpr uint8_t kMaxLeaders = 8;

// Each prompt is matched as a substring anywhere in the received text, so only its presence
// matters, not where it sits.
const char* const kPromptEnterU = "Enter 'U'";
const char* const kPromptChangeBaud = "Change UART Baud Rate\r\n";
// This prompt is matched with its line ending, so a partly received line does not count.
const char* const kPromptBaudList = "5 115200\r\n";
const char* const kBaudUpdated = "Baud Rate was updated successfully!";
const char* const kPromptNextCommand = "Enter Next Command";
const char* const kPromptNwpSlot = "Enter Wireless Image No(0-f)";
const char* const kPromptM4Slot = "Enter M4 Image No(1-f)";
const char* const kPromptSendNwp = "Send NWP firmware(*.rps) ";
const char* const kPromptSendM4 = "Send MCU firmware(*.rps)";
const char* const kVerdictSuccess = "Upgradation Successful";
const char* const kVerdictFailure = "Upgradation Failed";

}  // namespace

// Keys are the bootloader's menu choices, so the table is ordered by speed and not by key. Index
// 0, for example, sends "4" and selects 921600.
const SlUpdaterBaudeRate sl_updater_baudrate[6] = {
    {"4", 921600}, {"3", 460800}, {"2", 230400}, {"5", 115200}, {"1", 38400}, {"0", 9600},
};

// One updater serves any number of runs, one after another. The loop, buffers, timers, Kermit
// instance and file handle live from alloc to free, while serial_handle is non-null only during a
// run.
struct SlUpdater {
    MivoEventLoop* event_loop;
    MivoStreamBuffer* rx_buffer;
    // This is the received text that prompts are searched in. It grows by each chunk and is cut by
    // sl_updater_check_rx_for, kermit_step and trim_rx.
    MivoString* rx_string;
    MivoString* bootloader_version;
    MivoHalSerialHandle* serial_handle;
    MivoEventLoopTimer* idle_timer;
    // The watchdog's period: timer requests take effect on the loop's next
    // pass, so the period is kept here rather than read back from the timer.
    uint32_t idle_period_ms;
    MivoEventLoopTimer* deadline_timer;
    uint8_t install_timeout_seconds;
    bool is_stack_image;
    uint8_t baud_throttle;
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;
    Storage* storage;
    // sl_updater_run opens this for one attempt, and Kermit reads it through kermit_src_file_read.
    File* firmware_file;
    // This is the size at open, used for upload progress and to tell the end of the image from a
    // short read.
    uint64_t firmware_size;
    kermit_t* kermit;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;
    // This counts the 'U's sent at the new speed, including the one change_baud_rate sends, and is
    // capped at kMaxLeaders.
    uint8_t leaders_sent;
};

namespace {

int32_t kermit_src_file_read(void* context, uint8_t* buffer, size_t length);
int32_t kermit_comms_send(void* context, const uint8_t* buffer, size_t length);

// Kermit pulls image bytes and pushes packets through these two functions, with the updater as
// context.
const kermit_io_t kermit_io = {kermit_src_file_read, kermit_comms_send};

void report(SlUpdater* updater, SlUpdaterProgressPhase phase, uint8_t percent) {
    if (updater->progress_callback) updater->progress_callback(phase, percent, updater->progress_callback_context);
}

// Stopping only ends mivo_event_loop_run in sl_update_inner_run. The state is left as it is, and
// that state decides the attempt's result.
void sl_updater_stop(SlUpdater* updater) {
    MIVO_LOG_I(TAG, "Stopping event loop, state: %d", static_cast<int>(updater->bootloader_state));
    mivo_event_loop_stop(updater->event_loop);
}

// Example: with a 15 s install time, the WaitInstall deadline is 3000 + 15000 + 1000 = 19000 ms,
// later than the watchdog's two periods together.
uint32_t deadline_for(const SlUpdater* updater, Si917BootloaderState state) {
    if (state == Si917BootloaderStateWaitInstall) {
        // The watchdog's first period, then the install time, then a margin.
        return kIdlePeriodMs + updater->install_timeout_seconds * 1000U + 1000U;
    }
    return kStateDeadlineMs;
}

// Every transition restarts the one-shot deadline, so it measures time spent in the current state
// only.
void set_state(SlUpdater* updater, Si917BootloaderState state) {
    updater->bootloader_state = state;
    mivo_event_loop_timer_start(updater->deadline_timer, deadline_for(updater, state));
}

void send(SlUpdater* updater, const char* text, size_t length) {
    // This blocks until all bytes are handed to the UART.
    mivo_hal_serial_tx(updater->serial_handle, reinterpret_cast<const uint8_t*>(text), length, MivoWaitForever);
}

void send_key(SlUpdater* updater, char key) { send(updater, &key, 1); }

// True (and the text emptied) when `text` was received; what came before and
// after it in the received text goes with it.
bool sl_updater_check_rx_for(SlUpdater* updater, const char* text) {
    // The whole text is searched each time, so a prompt split across two chunks is found once its
    // second half arrives.
    if (mivo_string_search_str(updater->rx_string, text, 0) == MIVO_STRING_FAILURE) return false;
    mivo_string_reset(updater->rx_string);
    return true;
}

// This is checked on every chunk in WaitInstall, and also straight after the upload, since the
// verdict can share a chunk with Kermit's last bytes. Either verdict stops the loop, and the
// result is read later from the state.
void wait_install(SlUpdater* updater) {
    if (sl_updater_check_rx_for(updater, kVerdictSuccess)) {
        MIVO_LOG_W(TAG, "Install success");
        set_state(updater, Si917BootloaderStateInstallSuccess);
        sl_updater_stop(updater);
    } else if (sl_updater_check_rx_for(updater, kVerdictFailure)) {
        MIVO_LOG_E(TAG, "Install failed");
        set_state(updater, Si917BootloaderStateInstallFail);
        sl_updater_stop(updater);
    }
}

void leader_step(SlUpdater* updater) {
    // The bootloader measures the new speed on a "U"; a peer that keeps
    // talking gets only a bounded number of them.
    if (updater->leaders_sent < kMaxLeaders) {
        updater->leaders_sent++;
        send_key(updater, 'U');
        MIVO_LOG_I(TAG, "New Leader sent: %c", 'U');
    }
    // Example: leaders_sent starts at 1 from change_baud_rate, so this step sends at most seven
    // more 'U's before the confirmation arrives.
    if (sl_updater_check_rx_for(updater, kBaudUpdated)) {
        MIVO_LOG_I(TAG, "BL baud rate set to %ld", static_cast<long>(sl_updater_baudrate[updater->baud_throttle].baudrate));
        set_state(updater, Si917BootloaderStateSetImageType);
    }
}

// Hands Kermit its bytes only: once the transfer is done, the rest of the
// text stays for the install verdict, which may come in the same chunk.
void kermit_step(SlUpdater* updater) {
    // Bytes are fed one at a time so feeding stops at the exact byte where Kermit finishes; used
    // counts the bytes Kermit took.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(mivo_string_get_cstr(updater->rx_string));
    const size_t size = mivo_string_size(updater->rx_string);
    size_t used = 0;
    while (used < size && kermit_is_active(updater->kermit)) {
        if (!kermit_feed_serial_data(updater->kermit, data + used, 1)) {
            MIVO_LOG_E(TAG, "Kermit error");
            sl_updater_stop(updater);
            return;
        }
        used++;
    }
    // Consumed bytes are dropped from the front; anything after the end of the transfer stays for
    // wait_install.
    mivo_string_right(updater->rx_string, used);
    if (kermit_is_active(updater->kermit)) return;
    MIVO_LOG_I(TAG, "Kermit upload complete");
    set_state(updater, Si917BootloaderStateWaitInstall);
    report(updater, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0);
    wait_install(updater);
}

// The choice key goes out at the old speed. Only then does the local UART switch, so the 'U' that
// follows is sent at the new speed.
void change_baud_rate(SlUpdater* updater) {
    const SlUpdaterBaudeRate& entry = sl_updater_baudrate[updater->baud_throttle];
    send_key(updater, entry.choice[0]);
    MIVO_LOG_I(TAG, "UART Baud Rate speed request sent: %s", entry.choice);
    mivo_hal_serial_set_baud_rate(updater->serial_handle, entry.baudrate);
    MIVO_LOG_I(TAG, "Reference baud set %ld", static_cast<long>(mivo_hal_serial_get_baud_rate(updater->serial_handle)));
    send_key(updater, 'U');
    updater->leaders_sent = 1;
    // The auto-baud call may take up to kAutoBaudTimeoutMs. Its failure is only logged; the dialog
    // goes on and relies on the confirmation text and the timers.
    if (mivo_hal_serial_set_auto_baud_rate(updater->serial_handle, MivoHalSerialAutoBaudRateMode0x55Frame,
                                           kAutoBaudTimeoutMs)) {
        MIVO_LOG_I(TAG, "Baud rate auto set %ld",
                   static_cast<long>(mivo_hal_serial_get_baud_rate(updater->serial_handle)));
    } else {
        MIVO_LOG_E(TAG, "Baud rate auto set failed");
    }
    set_state(updater, Si917BootloaderStateChangeBaudRateNewLeader);
}

// There is one step per chunk: each state waits for its prompt, answers with a single key and
// moves on. A chunk without the prompt leaves both the state and the text unchanged.
void sl_updater_handle_rx(SlUpdater* updater) {
    switch (updater->bootloader_state) {
    case Si917BootloaderStateInit:
        if (sl_updater_check_rx_for(updater, kPromptEnterU)) {
            send_key(updater, 'U');
            MIVO_LOG_I(TAG, "Leader sent: %c", 'U');
            set_state(updater, Si917BootloaderStateBoot);
        }
        break;
    case Si917BootloaderStateBoot:
        if (sl_updater_check_rx_for(updater, kPromptChangeBaud)) {
            send_key(updater, 'b');
            MIVO_LOG_I(TAG, "UART Baud Rate change request sent: %c", 'b');
            set_state(updater, Si917BootloaderStateChangeBaudRate);
        }
        break;
    case Si917BootloaderStateChangeBaudRate:
        if (sl_updater_check_rx_for(updater, kPromptBaudList)) change_baud_rate(updater);
        break;
    case Si917BootloaderStateChangeBaudRateNewLeader:
    case Si917BootloaderStateChangeBaudRateSuccess:
        leader_step(updater);
        break;
    case Si917BootloaderStateSetImageType:
        if (sl_updater_check_rx_for(updater, kPromptNextCommand)) {
            mivo_delay_ms(10);
            // 'B' is sent for the radio image and '4' for the firmware image.
            const char key = updater->is_stack_image ? 'B' : '4';
            send_key(updater, key);
            MIVO_LOG_I(TAG, "Image type set to: %c", key);
            set_state(updater, Si917BootloaderStateSetImageSlot);
        }
        break;
    case Si917BootloaderStateSetImageSlot:
        if (sl_updater_check_rx_for(updater, updater->is_stack_image ? kPromptNwpSlot : kPromptM4Slot)) {
            // Slot 0 lies in the radio prompt's range 0-f, and slot 1 is the lowest in the
            // firmware prompt's range 1-f.
            const char key = updater->is_stack_image ? '0' : '1';
            send_key(updater, key);
            MIVO_LOG_I(TAG, "Image slot set to: %c", key);
            set_state(updater, Si917BootloaderStateKermitInit);
        }
        break;
    case Si917BootloaderStateKermitInit:
        if (sl_updater_check_rx_for(updater, updater->is_stack_image ? kPromptSendNwp : kPromptSendM4)) {
            MIVO_LOG_W(TAG, "Kermit init");
            set_state(updater, Si917BootloaderStateKermitSend);
            // If kermit_start fails, the loop stops in KermitSend, which is not the success state,
            // so the attempt returns false.
            if (!kermit_start(updater->kermit, kKermitTimeoutSeconds)) {
                MIVO_LOG_E(TAG, "Kermit error");
                sl_updater_stop(updater);
            }
        }
        break;
    case Si917BootloaderStateKermitSend:
        kermit_step(updater);
        break;
    case Si917BootloaderStateWaitInstall:
        wait_install(updater);
        break;
    case Si917BootloaderStateInstallSuccess:
    // Bytes arriving after a verdict only repeat the stop.
    case Si917BootloaderStateInstallFail:
        sl_updater_stop(updater);
        break;
    default:
        MIVO_LOG_E(TAG, "Invalid state: %d", static_cast<int>(updater->bootloader_state));
        sl_updater_stop(updater);
        break;
    }
}

void append_rx(SlUpdater* updater, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; i++) mivo_string_push_back(updater->rx_string, static_cast<char>(data[i]));
}

// After the dialog step, so a chunk is always searched whole.
void trim_rx(SlUpdater* updater) {
    const size_t length = mivo_string_size(updater->rx_string);
    // Example: 300 characters exceed 256, so the first 236 are dropped and the last 64 stay.
    if (length > kRxTextLimit) mivo_string_right(updater->rx_string, length - kRxTextKeep);
}

void sl_updater_rx_buffer_callback(MivoEventLoopObject* object, void* context) {
    (void)object;
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    uint8_t chunk[64];
    size_t total = 0;
    size_t got;
    // The stream buffer is emptied on each wake-up, so one dialog step sees everything received so
    // far.
    while ((got = mivo_stream_buffer_receive(updater->rx_buffer, chunk, sizeof(chunk), 0)) > 0) {
        append_rx(updater, chunk, got);
        total += got;
    }
    // A wake-up with nothing in it (left from an earlier run) is no chunk.
    if (total == 0 || updater->serial_handle == nullptr) return;
    // Any chunk counts as activity in every state, including while waiting for the verdict.
    mivo_event_loop_timer_start(updater->idle_timer, updater->idle_period_ms);
    sl_updater_handle_rx(updater);
    trim_rx(updater);
}

// This runs from the UART interrupt, so the zero timeout means it never waits for room in the
// stream buffer. Events without data are ignored.
void sl_updater_serial_irq_callback(MivoHalSerialHandle* handle, MivoHalSerialRxEvent events, void* context) {
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    mivo_check(handle == updater->serial_handle);
    if ((events & MivoHalSerialRxEventData) == 0) return;
    while (mivo_hal_serial_rx_available(handle)) {
        const uint8_t byte = mivo_hal_serial_rx(handle);
        // A full buffer drops the byte; the dialog then fails by its timers.
        mivo_stream_buffer_send(updater->rx_buffer, &byte, 1, 0);
    }
}

// The timer is periodic and fires after each idle_period_ms without a chunk. In WaitInstall the
// first expiry does not end the run: it lengthens the period to the install time, and only a
// second silent period stops the loop. Example: with 15 s, the run stops after 3 s and then 15 s
// of silence. In every other state, one silent period ends the run.
void sl_update_idle_timer_callback(void* context) {
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    const uint32_t install_ms = updater->install_timeout_seconds * 1000U;
    if (updater->bootloader_state == Si917BootloaderStateWaitInstall && updater->idle_period_ms != install_ms) {
        updater->idle_period_ms = install_ms;
        mivo_event_loop_timer_start(updater->idle_timer, install_ms);
        MIVO_LOG_I(TAG, "Setting install timeout to %d seconds", static_cast<int>(updater->install_timeout_seconds));
        return;
    }
    MIVO_LOG_W(TAG, "Watchdog expired");
    mivo_event_loop_stop(updater->event_loop);
}

// A stop here leaves the state unchanged, so the attempt returns false.
void sl_updater_deadline_callback(void* context) {
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    MIVO_LOG_W(TAG, "State deadline expired, state: %d", static_cast<int>(updater->bootloader_state));
    mivo_event_loop_stop(updater->event_loop);
}

void sl_updater_tick(void* context) {
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    // Progress is reported only once the watchdog has switched to the install time and the timer
    // itself reports that interval, since a timer request takes effect on the loop's next pass.
    if (updater->bootloader_state != Si917BootloaderStateWaitInstall) return;
    const uint32_t period = updater->idle_period_ms;
    if (period == 0 || period != updater->install_timeout_seconds * 1000U ||
        mivo_event_loop_timer_get_interval(updater->idle_timer) != period) {
        return;
    }
    const uint32_t remaining = mivo_event_loop_timer_get_remaining_time(updater->idle_timer);
    // Example: a period of 15000 ms with 6000 ms remaining gives 9000 elapsed, which reports 60
    // percent. A remaining time above the period counts as 0.
    const uint32_t elapsed = remaining > period ? 0 : period - remaining;
    report(updater, SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, static_cast<uint8_t>(elapsed * 100U / period));
}

// The return value is the number of bytes read, 0 only at the exact end of the image, and -1 on
// any error.
int32_t kermit_src_file_read(void* context, uint8_t* buffer, size_t length) {
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    const size_t got = storage_file_read(updater->firmware_file, buffer, length);
    const FS_Error error = storage_file_get_error(updater->firmware_file);
    const uint64_t position = storage_file_tell(updater->firmware_file);
    // A read error must not end the image early as if it were complete.
    if (error != FSE_OK) {
        MIVO_LOG_E(TAG, "Image read failed at %lu: %s", static_cast<unsigned long>(position),
                   storage_error_get_desc(error));
        return -1;
    }
    if (got == 0 && position != updater->firmware_size) {
        MIVO_LOG_E(TAG, "Image ended at %lu of %lu bytes", static_cast<unsigned long>(position),
                   static_cast<unsigned long>(updater->firmware_size));
        return -1;
    }
    if (got > 0) {
        // Example: position 500 of a 1000-byte image gives 50000 / 1001 = 49 percent. The +1 keeps
        // the value below 100 and stops a zero-byte image from dividing by zero.
        report(updater, SL_UPDATER_PROGRESS_PHASE_UPLOADING,
               static_cast<uint8_t>(position * 100U / (updater->firmware_size + 1U)));
    }
    return static_cast<int32_t>(got);
}

int32_t kermit_comms_send(void* context, const uint8_t* buffer, size_t length) {
    SlUpdater* updater = static_cast<SlUpdater*>(context);
    MIVO_LOG_T(TAG, "Sending %d bytes", static_cast<int>(length));
    // Each packet answers an acknowledgement: the upload moves, so the next
    // acknowledgement gets a deadline of its own.
    mivo_event_loop_timer_start(updater->deadline_timer, kStateDeadlineMs);
    mivo_hal_serial_tx(updater->serial_handle, buffer, length, MivoWaitForever);
    // The full length is returned because the write above waits until the UART has taken every
    // byte.
    return static_cast<int32_t>(length);
}

// Everything queued in the stream buffer is read and thrown away, and then the text is cleared.
void drain_rx(SlUpdater* updater) {
    uint8_t chunk[64];
    while (mivo_stream_buffer_receive(updater->rx_buffer, chunk, sizeof(chunk), 0) > 0) {
    }
    mivo_string_reset(updater->rx_string);
}

// One attempt runs from reset to verdict on the calling thread. mivo_event_loop_run blocks until a
// verdict, a Kermit error, the watchdog or the deadline stops the loop.
bool sl_update_inner_run(SlUpdater* updater, Si917BootloaderMode mode, uint8_t throttle) {
    updater->bootloader_mode = mode;
    // Example: a throttle of 9 becomes 5, the last entry, 9600.
    updater->baud_throttle = MIVO_MIN(throttle, static_cast<uint8_t>(MIVO_ARRAY_SIZE(sl_updater_baudrate) - 1));
    updater->leaders_sent = 0;
    kermit_reset_state(updater->kermit);
    // Nothing of an earlier attempt may be matched by this one.
    drain_rx(updater);
    updater->idle_period_ms = kIdlePeriodMs;
    mivo_event_loop_timer_start(updater->idle_timer, kIdlePeriodMs);
    set_state(updater, Si917BootloaderStateInit);

    updater->serial_handle = mivo_hal_serial_control_acquire(MivoHalSerialIdUsart2);
    // If the port cannot be taken, both timers, already armed above, are stopped again and the
    // coprocessor is not touched.
    if (updater->serial_handle == nullptr) {
        MIVO_LOG_E(TAG, "Coprocessor port in use");
        mivo_event_loop_timer_stop(updater->idle_timer);
        mivo_event_loop_timer_stop(updater->deadline_timer);
        return false;
    }
    mivo_hal_serial_init(updater->serial_handle, kLinkBaudRate);
    mivo_hal_serial_set_rx_callback(updater->serial_handle, sl_updater_serial_irq_callback, updater);
    mivo_hal_serial_async_rx_start(updater->serial_handle, false);

    // Per the header, this puts the coprocessor into its bootloader, and the false call after the
    // run returns it to its normal firmware.
    mivo_hal_power_reset_917(true);
    send_key(updater, 0x00);
    mivo_event_loop_run(updater->event_loop);

    // Success is read from the final state before teardown; every other reason for stopping leaves
    // a different state.
    const bool success = updater->bootloader_state == Si917BootloaderStateInstallSuccess;
    mivo_event_loop_timer_stop(updater->idle_timer);
    mivo_event_loop_timer_stop(updater->deadline_timer);
    mivo_hal_power_reset_917(false);
    mivo_hal_serial_async_rx_stop(updater->serial_handle);
    mivo_hal_serial_set_rx_callback(updater->serial_handle, nullptr, nullptr);
    mivo_hal_serial_control_release(updater->serial_handle);
    // serial_handle becomes null only after the port is released. That lets sl_updater_free and
    // the next run pass their checks, and it keeps the stream callback from acting on stray bytes.
    updater->serial_handle = nullptr;
    return success;
}

}  // namespace

extern "C" {

// Everything a run needs is allocated once, and the storage record stays open until
// sl_updater_free. The progress callback starts unset, so report does nothing until one is given.
SlUpdater* sl_updater_alloc(void) {
    MIVO_LOG_I(TAG, "Starting");
    SlUpdater* updater = static_cast<SlUpdater*>(malloc(sizeof(SlUpdater)));
    updater->event_loop = mivo_event_loop_alloc();
    updater->rx_buffer = mivo_stream_buffer_alloc(kRxBufferSize, 1);
    updater->rx_string = mivo_string_alloc();
    updater->bootloader_version = mivo_string_alloc();
    updater->serial_handle = nullptr;
    updater->baud_throttle = 0;
    updater->bootloader_state = Si917BootloaderStateInit;
    updater->bootloader_mode = Si917BootloaderModeDefault;
    updater->install_timeout_seconds = 1;
    updater->kermit = kermit_alloc(&kermit_io, updater);
    updater->storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    updater->firmware_file = storage_file_alloc(updater->storage);
    updater->progress_callback = nullptr;
    updater->progress_callback_context = nullptr;
    updater->idle_timer = mivo_event_loop_timer_alloc(updater->event_loop, sl_update_idle_timer_callback,
                                                      MivoEventLoopTimerTypePeriodic, updater);
    updater->deadline_timer = mivo_event_loop_timer_alloc(updater->event_loop, sl_updater_deadline_callback,
                                                          MivoEventLoopTimerTypeOnce, updater);
    // A byte written to rx_buffer wakes the loop, which calls sl_updater_rx_buffer_callback on the
    // loop's own thread.
    mivo_event_loop_subscribe_stream_buffer(updater->event_loop, updater->rx_buffer, MivoEventLoopEventIn,
                                            sl_updater_rx_buffer_callback, updater);
    mivo_event_loop_tick_set(updater->event_loop, kTickMs, sl_updater_tick, updater);
    return updater;
}

// This may only be called between runs, while serial_handle is null. The tick and the subscription
// go before the objects they use are freed, and the loop itself goes last.
void sl_updater_free(SlUpdater* updater) {
    mivo_check(updater != nullptr);
    mivo_check(updater->serial_handle == nullptr);
    mivo_event_loop_tick_set(updater->event_loop, 0, nullptr, nullptr);
    mivo_event_loop_unsubscribe(updater->event_loop, updater->rx_buffer);
    mivo_event_loop_timer_free(updater->deadline_timer);
    mivo_event_loop_timer_free(updater->idle_timer);
    storage_file_free(updater->firmware_file);
    mivo_record_close(RECORD_STORAGE);
    kermit_free(updater->kermit);
    mivo_string_free(updater->bootloader_version);
    mivo_string_free(updater->rx_string);
    mivo_stream_buffer_free(updater->rx_buffer);
    mivo_event_loop_free(updater->event_loop);
    free(updater);
    MIVO_LOG_I(TAG, "Stopped");
}

void sl_updater_set_progress_callback(SlUpdater* updater, SlUpdaterProgressCallback callback, void* context) {
    mivo_check(updater != nullptr);
    updater->progress_callback = callback;
    updater->progress_callback_context = context;
}

bool sl_updater_run(SlUpdater* updater, const char* firmware_path, bool is_stack_image,
                    uint8_t install_timeout_seconds, uint8_t baud_throttle) {
    mivo_check(updater != nullptr && firmware_path != nullptr);
    mivo_check(updater->serial_handle == nullptr);
    mivo_check(baud_throttle <= 6);
    updater->is_stack_image = is_stack_image;
    updater->install_timeout_seconds = install_timeout_seconds;
    // The image file stays open only for the attempt. If it cannot be opened, the port and the
    // coprocessor are not touched, and the state keeps its value from the previous run.
    if (!storage_file_open(updater->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        MIVO_LOG_E(TAG, "Failed to open firmware file");
        return false;
    }
    updater->firmware_size = storage_file_size(updater->firmware_file);
    const bool success = sl_update_inner_run(updater, Si917BootloaderModeDefault, baud_throttle);
    storage_file_close(updater->firmware_file);
    return success;
}

// Read this after sl_updater_run to tell where a failed attempt stopped.
Si917BootloaderState sl_updater_get_state(SlUpdater* updater) {
    mivo_check(updater != nullptr);
    return updater->bootloader_state;
}

}  // extern "C"
