// The back display service ("back_display" record): takes 160 x 80 L8 frames
// from the GUI, packs them to 4 bits a pixel into a double buffer and sends
// the newest one to the panel right after the panel's frame-sync pulse.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BACK_DISPLAY "back_display"
#define BACK_DISPLAY_WIDTH 160U
#define BACK_DISPLAY_HEIGHT 80U
#define BACK_DISPLAY_L8_BYTES (BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT)
#define BACK_DISPLAY_L4_BYTES (BACK_DISPLAY_L8_BYTES / 2U)

typedef struct BackDisplaySrv BackDisplaySrv;

typedef struct {
    uint8_t val;
} BackDisplayContrast;

typedef enum {
    BackDisplayEventDraw = 0x01,
    BackDisplayEventTearing = 0x02,
    BackDisplayEventUpdateContrast = 0x04,
    BackDisplayEventUpdateSleep = 0x10,
} BackDisplayEvent;

// Thread entry of "BackDisplaySrv": builds the service, runs its loop for ever.
int32_t back_display_srv(void* context);
// Builds the service, brings up the panel and publishes "back_display".
BackDisplaySrv* back_display_alloc(void);
// Packs the 12800-byte L8 frame (row-major) and asks the service to send it;
// returns at once. The frame can be reused as soon as this returns.
void back_display_draw(BackDisplaySrv* service, const uint8_t* frame);
uint32_t back_display_get_width(void);
uint32_t back_display_get_height(void);

// Contrast and sleep requests (sleep requests are counted: the panel stays
// off while any is held).
void back_display_set_contrast(BackDisplaySrv* service, BackDisplayContrast contrast);
void back_display_sleep_mode(BackDisplaySrv* service, bool sleep);

// Two L8 pixels into one byte: the left (even x) pixel in the low nibble.
void buffer_l8_to_l4(uint8_t* dst, const uint8_t* src);

// The service's event handling and FR interrupt, exposed for tests.
void back_display_event_callback(uint32_t events, void* context);
void back_display_tearing_callback(void* context);

#ifdef __cplusplus
}
#endif
