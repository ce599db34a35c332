// The front display service: one thread around one event loop; frames,
// completion reports, brightness and blanking arrive as messages, power-line
// edges as one coalesced custom event.
#include <front_display/front_display.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_display.h>
#include <power/power.h>
#include <stdlib.h>
#include <string.h>

#define TAG "FrontDisplaySrv"

namespace {

constexpr uint32_t kQueueSlots = 8;
constexpr uint32_t kFadePeriodMs = 16;
constexpr uint32_t kFadeSteps = 12;
constexpr uint32_t kPowerCycleMs = 50;
constexpr uint32_t kStartSettleMs = 5;
constexpr uint32_t kApiLockDone = 1U << 0;
constexpr uint32_t kEventPowerLine = 1U << 0;

typedef enum {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeBlanking = 3,
    FrontDisplayMessageTypeOn = 4,
    FrontDisplayMessageTypeOff = 5,
} FrontDisplayMessageType;

struct FrontDisplayMessage {
    MivoEventFlag* api_lock;
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame_buffer;
        uint8_t brightness;
        bool is_blanked;
    };
};

}  // namespace

struct FrontDisplaySrv {
    Power* power;
    MivoEventLoop* event_loop;
    MivoEventLoopTimer* transition_timer;
    MivoMessageQueue* message_queue;
    bool enabled;
    bool send_in_progress;
    bool need_update;
    bool is_blanked;
    uint8_t last_frame[FRONT_DISPLAY_FRAME_SIZE];
    uint8_t brightness_override;
    uint8_t brightness_current;
    // Power-line edges seen by the interrupt since the service last looked:
    // whether the line was ever low, and its level at the last edge.
    volatile bool power_event_pending;
    volatile bool power_seen_low;
    volatile bool power_level;
};

namespace {

void update_done_callback(void* context) {
    FrontDisplaySrv* srv = (FrontDisplaySrv*)context;
    FrontDisplayMessage msg = {};
    msg.type = FrontDisplayMessageTypeDrawEnd;
    mivo_check(mivo_message_queue_put(srv->message_queue, &msg, 0) == MivoStatusOk);
}

// Interrupt context: every edge only updates what was seen; the first one
// since the service last looked wakes it. Nothing can overflow.
void power_irq_callback(void* context) {
    FrontDisplaySrv* srv = (FrontDisplaySrv*)context;
    const bool level = mivo_hal_display_power_pin_read();
    // An edge that finds the line where the last one left it high means it
    // went low and came back before this ran: a drop all the same.
    if (!level || srv->power_level) srv->power_seen_low = true;
    srv->power_level = level;
    if (!srv->power_event_pending) {
        srv->power_event_pending = true;
        mivo_event_loop_set_custom_event(srv->event_loop, kEventPowerLine);
    }
}

void send_last_frame(FrontDisplaySrv* srv) {
    srv->need_update = false;
    srv->send_in_progress = true;
    if (!front_display_driver_send_frame(srv->last_frame)) {
        // Still busy with an upload of its own: try again with the next message.
        srv->send_in_progress = false;
        srv->need_update = true;
    }
}

void maybe_send(FrontDisplaySrv* srv) {
    if (srv->enabled && !srv->send_in_progress && srv->need_update) send_last_frame(srv);
}

void power_reset(FrontDisplaySrv* srv) {
    mivo_hal_display_power_pin_interrupt_disable();
    mivo_hal_display_power_disable();
    mivo_delay_ms(kPowerCycleMs);
    mivo_hal_display_power_enable();
    mivo_delay_ms(kPowerCycleMs);
    // Disabling again drops the edges of the cycle itself; the line's level
    // now is where the next edge starts from.
    mivo_hal_display_power_pin_interrupt_disable();
    {
        mivo::CriticalSection critical;
        srv->power_level = mivo_hal_display_power_pin_read();
        srv->power_seen_low = false;
    }
    mivo_hal_display_power_pin_interrupt_enable();
}

void hardware_stop(FrontDisplaySrv* srv) {
    front_display_scan_deinit();
    front_display_driver_deinit();
    srv->enabled = false;
    srv->send_in_progress = false;
}

bool hardware_start(FrontDisplaySrv* srv) {
    bool ok = front_display_scan_init();
    ok = ok && front_display_driver_init(front_display_get_brightness(srv));
    if (ok) {
        front_display_driver_set_update_callback(update_done_callback, srv);
        front_display_scan_start();
        ok = front_display_driver_start();
    }
    if (!ok) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Panel start failed");
        hardware_stop(srv);
        return false;
    }
    mivo_delay_ms(kStartSettleMs);
    return true;
}

void handle_on(FrontDisplaySrv* srv) {
    if (srv->enabled) return;
    power_reset(srv);
    if (!hardware_start(srv)) return;
    srv->enabled = true;
    srv->need_update = true;
}

void handle_off(FrontDisplaySrv* srv) {
    // Never started (or already stopped): nothing to stop, and the DMA
    // channels it would free may belong to someone else by now.
    if (!srv->enabled) return;
    hardware_stop(srv);
}

void handle_set_blanked(FrontDisplaySrv* srv, bool value) {
    if (value == srv->is_blanked) return;
    srv->is_blanked = value;
    if (mivo_event_loop_timer_is_running(srv->transition_timer)) return;
    srv->brightness_current = value ? srv->brightness_override : 0;
    mivo_event_loop_timer_start(srv->transition_timer, kFadePeriodMs);
}

void transition_timer_callback(void* context) {
    FrontDisplaySrv* srv = (FrontDisplaySrv*)context;
    if ((srv->is_blanked && srv->brightness_current == 0) ||
        (!srv->is_blanked && srv->brightness_current >= srv->brightness_override)) {
        mivo_event_loop_timer_stop(srv->transition_timer);
        return;
    }
    int32_t step = srv->brightness_override / kFadeSteps;
    if (step < 1) step = 1;
    if (srv->is_blanked) step = -step;
    int32_t value = (int32_t)srv->brightness_current + step;
    // Unblanking ends at the override, never above it.
    const int32_t top = srv->brightness_override;
    if (value < 0) value = 0;
    if (value > top) value = top;
    front_display_driver_set_brightness((uint8_t)value);
    srv->brightness_current = (uint8_t)value;
    srv->need_update = true;
    // The step sends the frame at its new brightness itself: waiting for the
    // next message would leave a static picture at full brightness while
    // blanked, since nothing else comes once the GUI has nothing new to draw.
    maybe_send(srv);
}

void power_event_callback(uint32_t events, void* context) {
    FrontDisplaySrv* srv = (FrontDisplaySrv*)context;
    if (!(events & kEventPowerLine)) return;
    bool seen_low, level;
    {
        mivo::CriticalSection critical;
        seen_low = srv->power_seen_low;
        level = srv->power_level;
        srv->power_seen_low = false;
        srv->power_event_pending = false;
    }
    // A drop, however short, stops the panel; a line that is up again
    // restarts it.
    if (seen_low) handle_off(srv);
    if (level) handle_on(srv);
    maybe_send(srv);
}

void message_queue_callback(MivoEventLoopObject* object, void* context) {
    (void)object;
    FrontDisplaySrv* srv = (FrontDisplaySrv*)context;
    FrontDisplayMessage msg;
    mivo_check(mivo_message_queue_get(srv->message_queue, &msg, 0) == MivoStatusOk,
               "FrontDisplaySrv: Failed to get message from queue");
    switch (msg.type) {
        case FrontDisplayMessageTypeDraw:
            mivo_check(msg.frame_buffer != nullptr);
            if (!srv->is_blanked) {
                memcpy(srv->last_frame, msg.frame_buffer, sizeof(srv->last_frame));
                if (srv->enabled && !srv->send_in_progress)
                    send_last_frame(srv);
                else
                    srv->need_update = true;
            }
            break;
        case FrontDisplayMessageTypeDrawEnd: srv->send_in_progress = false; break;
        case FrontDisplayMessageTypeBrightness:
            srv->brightness_override = msg.brightness;
            front_display_driver_set_brightness(front_display_get_brightness(srv));
            srv->need_update = true;
            break;
        case FrontDisplayMessageTypeBlanking: handle_set_blanked(srv, msg.is_blanked); break;
        case FrontDisplayMessageTypeOn: handle_on(srv); break;
        case FrontDisplayMessageTypeOff: handle_off(srv); break;
        default: break;
    }
    if (msg.api_lock) mivo_event_flag_set(msg.api_lock, kApiLockDone);
    maybe_send(srv);
}

void put_and_wait(FrontDisplaySrv* srv, FrontDisplayMessage* msg) {
    msg->api_lock = mivo_event_flag_alloc();
    mivo_check(mivo_message_queue_put(srv->message_queue, msg, MivoWaitForever) == MivoStatusOk);
    mivo_event_flag_wait(msg->api_lock, kApiLockDone, MivoFlagWaitAny, MivoWaitForever);
    mivo_event_flag_free(msg->api_lock);
}

}  // namespace

extern "C" {

FrontDisplaySrv* front_display_alloc(void) {
    FrontDisplaySrv* srv = (FrontDisplaySrv*)malloc(sizeof(FrontDisplaySrv));
    srv->brightness_override = 100;
    srv->event_loop = mivo_event_loop_alloc();
    srv->transition_timer =
        mivo_event_loop_timer_alloc(srv->event_loop, transition_timer_callback, MivoEventLoopTimerTypePeriodic, srv);
    srv->message_queue = mivo_message_queue_alloc(kQueueSlots, sizeof(FrontDisplayMessage));
    mivo_event_loop_subscribe_message_queue(srv->event_loop, srv->message_queue, MivoEventLoopEventIn,
                                            message_queue_callback, srv);
    mivo_event_loop_set_custom_event_callback(srv->event_loop, power_event_callback, srv);
    srv->power = (Power*)mivo_record_open(RECORD_POWER);
    mivo_hal_display_power_pin_init();
    mivo_hal_display_power_enable();
    // The line rising through its pull-up while it was set up is no report
    // of the panel's supply: its edge is dropped, and the level now is where
    // the next edge starts from.
    mivo_hal_display_power_pin_interrupt_disable();
    srv->power_level = mivo_hal_display_power_pin_read();
    mivo_hal_display_power_pin_attach_callback(power_irq_callback, srv);
    mivo_delay_ms(kPowerCycleMs);
    if (power_is_battery_ready(srv->power)) {
        if (hardware_start(srv)) srv->enabled = true;
    } else {
        mivo_log_print_format(MivoLogLevelInfo, TAG, "Battery not ready: panel off until its power line rises");
    }
    mivo_record_create(RECORD_FRONT_DISPLAY, srv);
    return srv;
}

int32_t front_display_srv(void* context) {
    (void)context;
    FrontDisplaySrv* srv = front_display_alloc();
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Front Display Service started");
    mivo_event_loop_run(srv->event_loop);
    return 0;
}

void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame) {
    mivo_check(srv != nullptr);
    mivo_check(frame != nullptr);
    FrontDisplayMessage msg = {};
    msg.type = FrontDisplayMessageTypeDraw;
    msg.frame_buffer = frame;
    put_and_wait(srv, &msg);
}

uint8_t front_display_get_brightness(const FrontDisplaySrv* srv) {
    return srv->is_blanked ? srv->brightness_current : srv->brightness_override;
}

void front_display_set_brightness(FrontDisplaySrv* srv, FrontDisplayBrightness brightness) {
    mivo_check(srv != nullptr);
    FrontDisplayMessage msg = {};
    msg.type = FrontDisplayMessageTypeBrightness;
    msg.brightness = brightness.val;
    mivo_check(mivo_message_queue_put(srv->message_queue, &msg, MivoWaitForever) == MivoStatusOk);
}

void front_display_set_blanked(FrontDisplaySrv* srv, bool blanked) {
    mivo_check(srv != nullptr);
    FrontDisplayMessage msg = {};
    msg.type = FrontDisplayMessageTypeBlanking;
    msg.is_blanked = blanked;
    mivo_check(mivo_message_queue_put(srv->message_queue, &msg, MivoWaitForever) == MivoStatusOk);
}

}  // extern "C"
