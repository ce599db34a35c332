/*
 * Packs GUI frames to 4 bits a pixel and sends the newest to the SSD1320 panel from the service's
 * own event-loop thread, timed by the panel's FR pulse. back_display_draw packs into draw_buffer
 * under buffers_mutex, sets fresh and raises Draw. The loop's callback swaps the two buffers and
 * marks the frame dirty. A rising FR edge raises Tearing, and on that event a dirty send_buffer is
 * drawn. Contrast and sleep requests are stored under property_mutex and applied by the same
 * callback on their own event bits.
 */
#include <stdlib.h>

#include <back_display/back_display.h>
#include <mivo/core.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <ssd1320/ssd1320.h>

#define TAG "BackDisplay"

namespace {
constexpr uint8_t kStartContrast = 25;
}

struct BackDisplaySrv {
    MivoEventLoop* event_loop;
    // Two packed frames of 6400 bytes each; send_buffer and draw_buffer always point at different
    // halves, and they are exchanged only under buffers_mutex.
    uint8_t data[2][BACK_DISPLAY_L4_BYTES];
    MivoMutex* buffers_mutex;
    uint8_t* send_buffer;
    uint8_t* draw_buffer;
    // draw_buffer holds a frame not yet swapped in (guarded by buffers_mutex).
    // The loop takes its event bits before the callback swaps, so a frame
    // packed in between is swapped in early and its Draw bit arrives with
    // nothing behind it; swapping then would bring the older frame back.
    bool fresh;
    // send_buffer holds a frame the panel has not been sent yet. It is read and written only on
    // the loop thread, so it needs no lock.
    bool dirty;
    MivoMutex* property_mutex;
    uint8_t sensor_contrast;
    // Number of outstanding sleep requests; the panel sleeps while this is non-zero.
    uint32_t sleep_holders;
};

extern "C" {

// Keeps the top nibble of each L8 pixel, reading 12800 bytes and writing 6400. Example: src pair
// 0x37 (even x), 0x92 gives (0x92 & 0xF0) | (0x37 >> 4) = 0x93.
void buffer_l8_to_l4(uint8_t* dst, const uint8_t* src) {
    for (uint32_t i = 0; i < BACK_DISPLAY_L4_BYTES; i++) {
        dst[i] = static_cast<uint8_t>((src[2 * i + 1] & 0xF0U) | (src[2 * i] >> 4));
    }
}

// One call can carry several bits. Draw is handled before Tearing, so a frame swapped in on this
// wake-up goes out on the same FR pulse.
void back_display_event_callback(uint32_t events, void* context) {
    auto* service = static_cast<BackDisplaySrv*>(context);
    mivo_check(service);
    if (events & BackDisplayEventDraw) {
        mivo_check(mivo_mutex_acquire(service->buffers_mutex, MivoWaitForever) == MivoStatusOk);
        if (service->fresh) {
            uint8_t* newest = service->draw_buffer;
            service->draw_buffer = service->send_buffer;
            service->send_buffer = newest;
            service->fresh = false;
            service->dirty = true;
        }
        mivo_check(mivo_mutex_release(service->buffers_mutex) == MivoStatusOk);
    }
    // A Tearing event with nothing dirty sends nothing, so each frame reaches the panel once.
    // draw() only writes the other buffer, so sending outside buffers_mutex cannot tear the frame
    // being sent.
    if ((events & BackDisplayEventTearing) && service->dirty) {
        // Right after FR the panel starts a new scan; the transfer outruns it.
        ssd1320_draw(service->send_buffer);
        service->dirty = false;
    }
    // Both property bits are read under one lock. A sleep count of 2 still means asleep until both
    // holders release.
    mivo_check(mivo_mutex_acquire(service->property_mutex, MivoWaitForever) == MivoStatusOk);
    if (events & BackDisplayEventUpdateContrast) ssd1320_set_contrast(service->sensor_contrast);
    if (events & BackDisplayEventUpdateSleep) ssd1320_sleep_mode(service->sleep_holders != 0);
    mivo_check(mivo_mutex_release(service->property_mutex) == MivoStatusOk);
}

// Runs from the FR GPIO interrupt and only raises the Tearing bit, so the transfer itself runs on
// the loop thread.
void back_display_tearing_callback(void* context) {
    auto* service = static_cast<BackDisplaySrv*>(context);
    mivo_check(service);
    mivo_event_loop_set_custom_event(service->event_loop, BackDisplayEventTearing);
}

BackDisplaySrv* back_display_alloc(void) {
    auto* service = static_cast<BackDisplaySrv*>(malloc(sizeof(BackDisplaySrv)));
    mivo_check(service);
    service->event_loop = mivo_event_loop_alloc();
    service->buffers_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    service->property_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    service->send_buffer = service->data[0];
    service->draw_buffer = service->data[1];
    service->fresh = false;
    service->dirty = false;
    service->sensor_contrast = kStartContrast;
    service->sleep_holders = 0;
    // The event callback is registered before the FR interrupt is attached, so the first pulse
    // already has a handler.
    mivo_event_loop_set_custom_event_callback(service->event_loop, back_display_event_callback, service);

    ssd1320_init();
    ssd1320_set_contrast(service->sensor_contrast);
    mivo_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_add_int_callback(&gpio_back_display_fr, back_display_tearing_callback, service);
    // Raises the calling thread, which back_display_srv then uses to run the loop.
    mivo_thread_set_current_priority(MivoThreadPriorityHigh);
    // Published last, so clients only ever see a fully built service.
    mivo_record_create(RECORD_BACK_DISPLAY, service);
    return service;
}

int32_t back_display_srv(void* context) {
    (void)context;
    BackDisplaySrv* service = back_display_alloc();
    mivo_event_loop_run(service->event_loop);
    return 0;
}

// Packing happens on the caller's thread. A frame not yet swapped in is overwritten, so only the
// newest one survives.
void back_display_draw(BackDisplaySrv* service, const uint8_t* frame) {
    mivo_check(service);
    mivo_check(frame);
    mivo_check(mivo_mutex_acquire(service->buffers_mutex, MivoWaitForever) == MivoStatusOk);
    buffer_l8_to_l4(service->draw_buffer, frame);
    service->fresh = true;
    mivo_check(mivo_mutex_release(service->buffers_mutex) == MivoStatusOk);
    mivo_event_loop_set_custom_event(service->event_loop, BackDisplayEventDraw);
}

uint32_t back_display_get_width(void) { return BACK_DISPLAY_WIDTH; }
uint32_t back_display_get_height(void) { return BACK_DISPLAY_HEIGHT; }

// Only the stored value is applied, so two calls before the loop runs leave the panel at the
// second value.
void back_display_set_contrast(BackDisplaySrv* service, BackDisplayContrast contrast) {
    mivo_check(service);
    mivo_check(mivo_mutex_acquire(service->property_mutex, MivoWaitForever) == MivoStatusOk);
    service->sensor_contrast = contrast.val;
    mivo_check(mivo_mutex_release(service->property_mutex) == MivoStatusOk);
    mivo_event_loop_set_custom_event(service->event_loop, BackDisplayEventUpdateContrast);
}

void back_display_sleep_mode(BackDisplaySrv* service, bool sleep) {
    mivo_check(service);
    mivo_check(mivo_mutex_acquire(service->property_mutex, MivoWaitForever) == MivoStatusOk);
    if (sleep) {
        service->sleep_holders++;
    } else if (service->sleep_holders > 0) {
        service->sleep_holders--;
    }
    mivo_check(mivo_mutex_release(service->property_mutex) == MivoStatusOk);
    mivo_event_loop_set_custom_event(service->event_loop, BackDisplayEventUpdateSleep);
}

}  // extern "C"
